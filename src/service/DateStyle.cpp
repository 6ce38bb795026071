/*
 * Formats dates through ICU. A style's skeleton, plus a zone-name field when asked for, goes to
 * ICU's pattern generator for the locale's own pattern. That pattern is cached per thread by
 * locale and fields, and the date is written in the style's zone or the system's. Text passes
 * between QString and UnicodeString as UTF-16 code units, with no conversion.
 */
#include "DateStyle.h"

#include "ServiceLogging.h"

#include <QHash>
#include <QLocale>

#include <unicode/dtptngen.h>
#include <unicode/simpletz.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <memory>

namespace orvane {

namespace {

icu::UnicodeString toICU(const QString &text)
{
    // Both sides are UTF-16, so the code units and their count pass over as they are.
    return icu::UnicodeString(reinterpret_cast<const UChar *>(text.utf16()), int32_t(text.size()));
}

QString fromICU(const icu::UnicodeString &text)
{
    // QString copies the buffer, so the result does not depend on text staying alive.
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

QString viewerLocale()
{
    const QString name = QLocale::system().name();
    // The POSIX "C" locale has no names for months; the desktop shows English then.
    return (name.isEmpty() || name == QLatin1String("C")) ? QStringLiteral("en_US") : name;
}

std::unique_ptr<icu::TimeZone> icuZone(const std::optional<QTimeZone> &zone, const QDateTime &date)
{
    // Without a zone of its own, the style uses the system zone's id.
    const QByteArray id = zone ? zone->id() : QTimeZone::systemTimeZoneId();
    if (!id.isEmpty()) {
        std::unique_ptr<icu::TimeZone> found(icu::TimeZone::createTimeZone(toICU(QString::fromUtf8(id))));
        // createTimeZone gives ICU's unknown zone rather than null for an id it does not know, so
        // this comparison is the test for failure.
        if (*found != icu::TimeZone::getUnknown())
            return found;
    }
    // A zone ICU does not know by name is still written at its offset on that date.
    if (zone)
        return std::make_unique<icu::SimpleTimeZone>(
            zone->offsetFromUtc(date) * 1000, toICU(QString::fromUtf8(id)));
    // No zone and no system id: ICU's own default zone.
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
}

} // namespace

DateStyle DateStyle::weekdayMonthDayTime()
{
    return {QStringLiteral("EEEEMMMdjmm")};
}

DateStyle DateStyle::shortWeekdayMonthDayTime()
{
    return {QStringLiteral("EEEMMMdjmm")};
}

DateStyle DateStyle::monthDayTime()
{
    return {QStringLiteral("MMMdjmm")};
}

DateStyle DateStyle::monthDayYearTime()
{
    return {QStringLiteral("MMMdyjmm")};
}

DateStyle DateStyle::inZone(const QTimeZone &zone) const
{
    DateStyle style = *this;
    style.timeZone = zone;
    return style;
}

QString DateStyle::format(const QDateTime &date) const
{
    const QString localeName = locale.isEmpty() ? viewerLocale() : locale;
    // "VVVV" is ICU's skeleton field for the generic location name.
    const QString fields = showsZoneName ? skeleton + QStringLiteral("VVVV") : skeleton;
    const icu::Locale icuLocale(localeName.toLatin1().constData());
    UErrorCode status = U_ZERO_ERROR;

    // Building a pattern generator reads the locale's data: once per locale and field set is enough.
    thread_local QHash<QString, icu::UnicodeString> patterns;
    // A key reads like "en_US|MMMdjmm", so the same fields in another locale get their own entry.
    const QString key = localeName + u'|' + fields;
    auto pattern = patterns.constFind(key);
    if (pattern == patterns.constEnd()) {
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(icuLocale, status));
        const icu::UnicodeString best
            = U_SUCCESS(status) ? generator->getBestPattern(toICU(fields), status) : icu::UnicodeString();
        // A failed generator or pattern is not cached, so the next call tries again; this date
        // falls back to ISO text.
        if (U_FAILURE(status)) {
            qCWarning(lcService) << "No date pattern for" << fields << "in" << localeName
                                 << u_errorName(status);
            return date.toString(Qt::ISODate);
        }
        pattern = patterns.insert(key, best);
    }
    icu::SimpleDateFormat formatter(*pattern, icuLocale, status);
    if (U_FAILURE(status)) {
        qCWarning(lcService) << "Cannot format dates as" << fields << u_errorName(status);
        return date.toString(Qt::ISODate);
    }
    // adoptTimeZone takes ownership, hence release() rather than get().
    formatter.adoptTimeZone(icuZone(timeZone, date).release());
    icu::UnicodeString text;
    // UDate is milliseconds since the epoch as a double.
    formatter.format(UDate(date.toMSecsSinceEpoch()), text);
    return fromICU(text);
}

} // namespace orvane
