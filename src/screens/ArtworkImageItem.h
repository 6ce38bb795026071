#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QUrl>

namespace orvane {

// A screening's artwork from a web address: the cached file on the first frame, the network
// only when there is none. Fills its box keeping the aspect ratio (the overflow is cropped).
class ArtworkImageItem : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl url READ url WRITE setUrl NOTIFY urlChanged)
    Q_PROPERTY(bool hasImage READ hasImage NOTIFY hasImageChanged)
public:
    explicit ArtworkImageItem(QQuickItem *parent = nullptr);

    QUrl url() const { return m_url; }
    void setUrl(const QUrl &url);
    bool hasImage() const { return !m_image.isNull(); }
    QImage image() const { return m_image; }

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void urlChanged();
    void hasImageChanged();

protected:
    void componentComplete() override;

private:
    void load();
    void setImage(const QImage &image);

    QUrl m_url;
    QImage m_image;
    quint64 m_generation = 0;
};

} // namespace orvane
