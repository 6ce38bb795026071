#include "ArtworkImageItem.h"

#include "ArtworkCache.h"

#include <QPainter>
#include <QPointer>
#include <QQmlEngine>

namespace orvane {

ArtworkImageItem::ArtworkImageItem(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    setAcceptedMouseButtons(Qt::NoButton);
    setClip(true);
}

void ArtworkImageItem::setUrl(const QUrl &url)
{
    if (m_url == url)
        return;
    m_url = url;
    Q_EMIT urlChanged();
    if (isComponentComplete())
        load();
}

void ArtworkImageItem::componentComplete()
{
    QQuickPaintedItem::componentComplete();
    load();
}

void ArtworkImageItem::load()
{
    // A newer address replaces the run in flight: its result is dropped when it arrives.
    const quint64 generation = ++m_generation;
    if (m_url.isEmpty()) {
        setImage({});
        return;
    }
    const auto cached = ArtworkCache::cachedImage(m_url);
    setImage(cached.value_or(QImage()));
    if (cached)
        return;

    QQmlEngine *engine = qmlEngine(this);
    QNetworkAccessManager *network = engine ? engine->networkAccessManager() : nullptr;
    [](QPointer<ArtworkImageItem> self, QUrl url, QNetworkAccessManager *network,
        quint64 generation) -> QCoro::Task<> {
        const auto fetched = co_await ArtworkCache::image(url, network);
        if (self && self->m_generation == generation && fetched)
            self->setImage(*fetched);
    }(this, m_url, network, generation);
}

void ArtworkImageItem::setImage(const QImage &image)
{
    const bool had = hasImage();
    m_image = image;
    update();
    if (had != hasImage())
        Q_EMIT hasImageChanged();
}

void ArtworkImageItem::paint(QPainter *painter)
{
    if (m_image.isNull())
        return;
    const QSizeF box = size();
    const QSizeF scaled = QSizeF(m_image.size()).scaled(box, Qt::KeepAspectRatioByExpanding);
    const QRectF target((box.width() - scaled.width()) / 2, (box.height() - scaled.height()) / 2,
        scaled.width(), scaled.height());
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(target, m_image);
}

} // namespace orvane
