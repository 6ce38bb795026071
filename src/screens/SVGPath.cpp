/*
 * Turns path data into a QPainterPath in two passes. A regular expression splits the data into
 * command letters and numbers, then a loop walks the tokens. The loop keeps the current point and
 * the start of the current subpath, which relative coordinates and Z rely on.
 */
#include "SVGPath.h"

#include <QRegularExpression>

namespace orvane::SVGPath {

QPainterPath parse(const QString &data)
{
    // Commas, spaces and unlisted letters match nothing and fall away. A number is an optional
    // minus, digits and an optional fraction, with no exponent.
    static const QRegularExpression pattern(QStringLiteral("[MmLlHhVvZz]|-?\\d*\\.?\\d+"));
    QStringList tokens;
    for (auto it = pattern.globalMatch(data); it.hasNext();)
        tokens << it.next().captured();

    const qsizetype count = tokens.size();
    const auto isCommand = [&](qsizetype i) { return tokens.at(i).front().isLetter(); };
    const auto number = [&](qsizetype i) {
        bool ok = false;
        const double value = tokens.at(i).toDouble(&ok);
        return ok ? value : 0.0;
    };

    QPainterPath path;
    QChar command = u'M';
    QPointF current;
    QPointF subpathStart;
    qsizetype i = 0;
    while (i < count) {
        // A number where a command is expected repeats the last command.
        if (isCommand(i)) {
            command = tokens.at(i).front();
            ++i;
        }
        const bool relative = command.isLower();
        const QPointF origin = relative ? current : QPointF();
        switch (command.toUpper().unicode()) {
        case 'M':
        case 'L': {
            if (i + 1 >= count)
                return path;
            const QPointF point(number(i) + origin.x(), number(i + 1) + origin.y());
            i += 2;
            if (command.toUpper() == u'M') {
                path.moveTo(point);
                subpathStart = point;
                // After a moveto, further pairs are lines: "M10 20 30 40" moves to (10,20) and
                // then draws to (30,40).
                command = relative ? u'l' : u'L';
            } else {
                path.lineTo(point);
            }
            current = point;
            break;
        }
        case 'H': {
            if (i >= count)
                return path;
            // For example, after M10 20, "h5" puts current at (15,20) while "H5" puts it at
            // (5,20).
            current.setX(number(i) + (relative ? current.x() : 0.0));
            ++i;
            path.lineTo(current);
            break;
        }
        case 'V': {
            if (i >= count)
                return path;
            current.setY(number(i) + (relative ? current.y() : 0.0));
            ++i;
            path.lineTo(current);
            break;
        }
        case 'Z':
            path.closeSubpath();
            // Z returns to the subpath start, so a following relative command counts from there. A
            // stray number after Z is consumed so that the loop always advances.
            current = subpathStart;
            if (i < count && !isCommand(i))
                ++i;
            break;
        default:
            ++i;
            break;
        }
    }
    return path;
}

} // namespace orvane::SVGPath
