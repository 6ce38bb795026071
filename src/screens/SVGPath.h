#pragma once

#include <QPainterPath>
#include <QString>

namespace orvane::SVGPath {

// Path data with the commands M, L, H, V and Z (absolute and relative) to a path. Anything else
// in the data is skipped; a command short of numbers at the end stops the parse.
QPainterPath parse(const QString &data);

} // namespace orvane::SVGPath
