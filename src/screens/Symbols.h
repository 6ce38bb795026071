#pragma once

#include <QColor>
#include <QString>

namespace orvane {

// The design names its symbols and tints by role; these are their faces on this desktop.
namespace Symbols {
// The glyph (one character of the "Material Design Icons" font) for a symbol name; empty for an
// unknown name.
QString glyph(const QString &symbolName);
inline constexpr auto fontFamily = "Material Design Icons";
} // namespace Symbols

namespace Tint {
inline const QColor orvanePurple = QColor::fromRgbF(131 / 255.0, 79 / 255.0, 246 / 255.0);
inline const QColor green = QColor(0x30, 0xD1, 0x58);
inline const QColor orange = QColor(0xFF, 0x9F, 0x0A);
inline const QColor red = QColor(0xFF, 0x45, 0x3A);
inline const QColor waiting = QColor::fromRgbF(1, 1, 1, 0.6);
} // namespace Tint

} // namespace orvane
