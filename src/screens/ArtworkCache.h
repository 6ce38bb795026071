#pragma once

#include <QImage>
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
std::optional<QImage> cachedImage(const QUrl &url);

// The image for an address: from the cache, else fetched with network and cached when the answer
// is a 200 that decodes. Never fails: every problem gives none. File work runs off the calling
// thread; network must live on the calling thread.
QCoro::Task<std::optional<QImage>> image(QUrl url, QNetworkAccessManager *network);

} // namespace orvane::ArtworkCache
