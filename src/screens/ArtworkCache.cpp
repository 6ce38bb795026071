#include "ArtworkCache.h"

#include "AtomicFile.h"
#include "Bundle.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcoronetworkreply.h>

namespace orvane::ArtworkCache {

QString directory()
{
    const QString path = Bundle::main().supportFolderPath() + QStringLiteral("/Artwork");
    QDir().mkpath(path);
    return path;
}

QString fileName(const QUrl &url)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(url.toString(QUrl::FullyEncoded).toUtf8(), QCryptographicHash::Sha256)
            .toHex());
}

QString filePath(const QUrl &url)
{
    return directory() + u'/' + fileName(url);
}

std::optional<QImage> cachedImage(const QUrl &url)
{
    QImage image;
    if (!image.load(filePath(url)))
        return std::nullopt;
    return image;
}

QCoro::Task<std::optional<QImage>> image(QUrl url, QNetworkAccessManager *network)
{
    // Named futures: g++ 12 mishandles temporaries inside co_await.
    QFuture<std::optional<QImage>> reading = QtConcurrent::run([url] { return cachedImage(url); });
    if (auto cached = co_await reading)
        co_return cached;
    if (!network || !url.isValid())
        co_return std::nullopt;

    QNetworkRequest request(url);
    request.setTransferTimeout(60'000);
    std::unique_ptr<QNetworkReply> reply(co_await network->get(request));
    if (reply->error() != QNetworkReply::NoError)
        co_return std::nullopt;
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        co_return std::nullopt;
    const QByteArray body = reply->readAll();

    QFuture<std::optional<QImage>> storing = QtConcurrent::run([url, body]() -> std::optional<QImage> {
        QImage decoded;
        if (!decoded.loadFromData(body))
            return std::nullopt;
        // Bytes exactly as sent, replaced in one step: a reader never sees half a file.
        // A cache: an image that cannot be stored is fetched again next time.
        writeFileAtomically(filePath(url), body);
        return decoded;
    });
    co_return co_await storing;
}

} // namespace orvane::ArtworkCache
