#include "ArtworkImageItem.h"

#include "ArtworkCache.h"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>

namespace orvane {

ArtworkImageItem::ArtworkImageItem(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    setAcceptedMouseButtons(Qt::NoButton);
    setAntialiasing(true);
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

void ArtworkImageItem::setRadius(qreal radius)
{
    if (qFuzzyCompare(m_radius, radius))
        return;
    m_radius = radius;
    Q_EMIT radiusChanged();
    update();
}

void ArtworkImageItem::componentComplete()
{
    QQuickPaintedItem::componentComplete();
    load();
}

void ArtworkImageItem::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    if (!isComponentComplete() || m_url.isEmpty())
        return;
    // Decoded again only when the box outgrows the picture noticeably; a smaller box scales down.
    const QSize wanted = displaySize();
    if (m_decodedFor.isEmpty() || wanted.width() > m_decodedFor.width() * 5 / 4
        || wanted.height() > m_decodedFor.height() * 5 / 4)
        load();
}

QSize ArtworkImageItem::displaySize() const
{
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    return (size() * ratio).toSize();
}

void ArtworkImageItem::load()
{
    // A newer address or size replaces the run in flight: its result is dropped when it arrives.
    const quint64 generation = ++m_generation;
    if (m_url.isEmpty()) {
        m_decodedFor = {};
        setImage({});
        return;
    }
    const QSize target = displaySize();
    // Without a size yet there is nothing to decode for; the first layout starts the load.
    if (target.isEmpty())
        return;
    m_decodedFor = target;
    QQmlEngine *engine = qmlEngine(this);
    QNetworkAccessManager *network = engine ? engine->networkAccessManager() : nullptr;
    [](QPointer<ArtworkImageItem> self, QUrl url, QNetworkAccessManager *network, QSize target,
        quint64 generation) -> QCoro::Task<> {
        const auto image = co_await ArtworkCache::image(url, network, target);
        if (self && self->m_generation == generation)
            self->setImage(image.value_or(QImage()));
    }(this, m_url, network, target, generation);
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
    painter->setRenderHint(QPainter::Antialiasing);
    if (m_radius > 0) {
        // The picture as the fill of a rounded shape: smooth corners, which a clip would not give.
        QBrush brush(m_image);
        QTransform placement;
        placement.translate(target.x(), target.y());
        placement.scale(target.width() / m_image.width(), target.height() / m_image.height());
        brush.setTransform(placement);
        painter->setPen(Qt::NoPen);
        painter->setBrush(brush);
        painter->drawRoundedRect(QRectF(QPointF(0, 0), box), m_radius, m_radius);
        return;
    }
    painter->setClipRect(QRectF(QPointF(0, 0), box));
    painter->drawImage(target, m_image);
}

} // namespace orvane
