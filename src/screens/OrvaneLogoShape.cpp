/*
 * Draws the word mark as a QML item. The path data is parsed once into a shared even-odd path,
 * path() scales that path uniformly into a rectangle, and paint() fills it with the color property
 * over the item's whole size. Changing the color emits colorChanged and schedules a repaint. The
 * item accepts no mouse buttons, so clicks go to whatever lies beneath it.
 */
#include "OrvaneLogoShape.h"

#include "SVGPath.h"

#include <QPainter>

namespace orvane {

namespace {
// Straight-edged letters O R V A N E; the counters are holes under the even-odd rule.
constexpr auto wordMark = "M8 0H26L34 8V22.55L26 30.55H8L0 22.55V8Z"
                          "M10.5 6H23.5L28 10.5V20.05L23.5 24.55H10.5L6 20.05V10.5Z"
                          "M40.4 0H64.4L72.4 8V12L66.4 17.5L72.4 30.55H65.7L60.4 19H46.4V30.55H40.4Z"
                          "M46.4 6H62.4L66.4 9V11L62.4 13.5H46.4Z"
                          "M78.8 0H85.3L96.8 23.5L108.3 0H114.8L100.3 30.55H93.3Z"
                          "M135.7 0H142.7L157.2 30.55H150.7L147.6 24H130.8L127.7 30.55H121.2Z"
                          "M139.2 7.5L144.8 18.5H133.6Z"
                          "M163.6 0H169.6L189.6 21V0H195.6V30.55H189.6L169.6 9.55V30.55H163.6Z"
                          "M202 0H230V6H208V12.3H227V18.3H208V24.55H230V30.55H202Z";
} // namespace

OrvaneLogoShape::OrvaneLogoShape(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    setAcceptedMouseButtons(Qt::NoButton);
}

const QPainterPath &OrvaneLogoShape::unitPath()
{
    // A function-local static is built on first use and shared by every later call. The even-odd
    // rule is what leaves the letters' counters open.
    static const QPainterPath path = [] {
        QPainterPath parsed = SVGPath::parse(QString::fromLatin1(wordMark));
        parsed.setFillRule(Qt::OddEvenFill);
        return parsed;
    }();
    return path;
}

QPainterPath OrvaneLogoShape::path(const QRectF &rect)
{
    // The smaller scale keeps the proportions. For example, a 460 × 100 rect gives min(100/30.55,
    // 460/230) = 2, so the mark is drawn 460 × 61.1 at the top-left.
    const double scale = std::min(rect.height() / designHeight, rect.width() / designWidth);
    QTransform transform;
    transform.translate(rect.left(), rect.top());
    transform.scale(scale, scale);
    return transform.map(unitPath());
}

void OrvaneLogoShape::setColor(const QColor &color)
{
    // An equal color returns early, so there is no signal and no repaint.
    if (m_color == color)
        return;
    m_color = color;
    Q_EMIT colorChanged();
    update();
}

void OrvaneLogoShape::paint(QPainter *painter)
{
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillPath(path(QRectF(0, 0, width(), height())), m_color);
}

} // namespace orvane
