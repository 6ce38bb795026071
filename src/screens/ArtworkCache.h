#pragma once

#include <QImage>
#include <QSize>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <optional>

class QNetworkAccessManager;

namespace orvane::ArtworkCache {

// <support folder>/Artwork, created when missing (a failure is ignored).
QString directory();

// The cache file of an address: the SHA-256 of its absolute string, 64 lower-case hex digits.
QString fileName(const QUrl &url);
QString filePath(const QUrl &url);

// The cached image, read and decoded on the calling thread; none when absent or undecodable.
// With a display size the image is decoded just large enough to cover it (never larger than the
// file's own size), so a wall of banners does not hold full-size pictures.
std::optional<QImage> cachedImage(const QUrl &url, const QSize &displaySize = {});

// The image for an address: from the cache, else fetched with network and cached when the answer
// is a 200 that decodes. Never fails: every problem gives none, a network manager that goes away
// meanwhile too. File work and decoding run off the calling thread; network must live on the
// calling thread.
QCoro::Task<std::optional<QImage>> image(QUrl url, QNetworkAccessManager *network, QSize displaySize = {});

} // namespace orvane::ArtworkCache
