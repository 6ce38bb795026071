#pragma once

#include <QColor>
#include <QPainterPath>
#include <QQuickPaintedItem>

namespace orvane {

// The product's word mark, filled with the even-odd rule and kept in proportion.
class OrvaneLogoShape : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
public:
    static constexpr double designWidth = 230.0;
    static constexpr double designHeight = 30.55;

    explicit OrvaneLogoShape(QQuickItem *parent = nullptr);

    // The word mark in its 230 × 30.55 design box, parsed once.
    static const QPainterPath &unitPath();
    // The word mark scaled to fit rect (the smaller of the two scales) at its top-left corner.
    static QPainterPath path(const QRectF &rect);

    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    void paint(QPainter *painter) override;

Q_SIGNALS:
    void colorChanged();

private:
    QColor m_color = Qt::white;
};

} // namespace orvane
