/*
 * Maps the design's symbol names to single characters of the icon font named in Symbols.h. The
 * table is built on the first call and shared by every later call.
 */
#include "Symbols.h"

#include <QHash>

namespace orvane::Symbols {

QString glyph(const QString &symbolName)
{
    // Some names share a code point, such as both "exclamationmark.triangle" forms and both
    // "arrow.down.circle" forms, so they draw the same glyph.
    static const QHash<QString, char32_t> glyphs = {
        {QStringLiteral("person.crop.circle.badge.exclamationmark"), 0xF005}, // account-alert
        {QStringLiteral("hourglass"), 0xF51F}, // timer-sand
        {QStringLiteral("wifi.slash"), 0xF5AA}, // wifi-off
        {QStringLiteral("lock.fill"), 0xF33E}, // lock
        {QStringLiteral("exclamationmark.triangle.fill"), 0xF026}, // alert
        {QStringLiteral("exclamationmark.triangle"), 0xF026},
        {QStringLiteral("exclamationmark.circle.fill"), 0xF028}, // alert-circle
        {QStringLiteral("checkmark.circle.fill"), 0xF5E0}, // check-circle
        {QStringLiteral("xmark.circle.fill"), 0xF159}, // close-circle
        {QStringLiteral("clock"), 0xF150},
        {QStringLiteral("calendar"), 0xF0ED},
        {QStringLiteral("info.circle"), 0xF2FD}, // information-outline
        {QStringLiteral("film"), 0xF230}, // filmstrip
        {QStringLiteral("play.fill"), 0xF40A},
        {QStringLiteral("pause.fill"), 0xF3E4},
        {QStringLiteral("arrow.clockwise"), 0xF450}, // refresh
        {QStringLiteral("arrow.down.circle"), 0xF047}, // arrow-down-bold-circle
        {QStringLiteral("arrow.down.circle.fill"), 0xF047},
        {QStringLiteral("chevron.down"), 0xF140},
        {QStringLiteral("checkmark"), 0xF12C},
        {QStringLiteral("trash"), 0xF1C0},
        {QStringLiteral("xmark"), 0xF156},
        {QStringLiteral("wrench"), 0xF5B7},
    };
    const auto it = glyphs.constFind(symbolName);
    // An unknown name gives an empty string, so the caller shows no glyph at all.
    if (it == glyphs.constEnd())
        return {};
    const char32_t code = *it;
    // Every code point in the table is below 0x10000, so the string holds one UTF-16 unit.
    return QString::fromUcs4(&code, 1);
}

} // namespace orvane::Symbols
