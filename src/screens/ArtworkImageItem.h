#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QUrl>

namespace orvane {

// A screening's artwork from a web address: the cached file, decoded off the main thread at the
// size it is shown; the network only when there is none. Fills its box keeping the aspect ratio
// (the overflow is cropped), inside rounded corners when it has a radius.
class ArtworkImageItem : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl url READ url WRITE setUrl NOTIFY urlChanged)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
    Q_PROPERTY(bool hasImage READ hasImage NOTIFY hasImageChanged)
public:
    explicit ArtworkImageItem(QQuickItem *parent = nullptr);

    QUrl url() const { return m_url; }
    void setUrl(const QUrl &url);
    qreal radius() const { return m_radius; }
    void setRadius(qreal radius);
    bool hasImage() const { return !m_image.isNull(); }
    QImage image() const { return m_image; }

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void urlChanged();
    void radiusChanged();
    void hasImageChanged();

protected:
    void componentComplete() override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;

private:
    void load();
    QSize displaySize() const;
    void setImage(const QImage &image);

    QUrl m_url;
    qreal m_radius = 0;
    QImage m_image;
    // The size the image in hand (or on its way) was decoded for.
    QSize m_decodedFor;
    quint64 m_generation = 0;
};

} // namespace orvane
