#include "ArtworkCache.h"

#include "AtomicFile.h"
#include "Bundle.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QImageReader>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

Q_DECLARE_LOGGING_CATEGORY(lcScreens)

namespace orvane::ArtworkCache {

namespace {

// A banner is a picture of a few hundred kilobytes, a couple of megabytes at most: an answer
// larger than this is given up as it arrives, never held whole.
constexpr qint64 maxArtworkBytes = 8 * 1024 * 1024;
const char *const oversizedProperty = "orvaneArtworkTooLarge";

void capBody(QNetworkReply *reply)
{
    auto giveUp = [reply] {
        reply->setProperty(oversizedProperty, true);
        reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, giveUp] {
        bool known = false;
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (known && announced > maxArtworkBytes)
            giveUp();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, giveUp] {
        if (reply->bytesAvailable() > maxArtworkBytes)
            giveUp();
    });
}

// Decodes at the smallest size that still covers displaySize, keeping the aspect ratio.
std::optional<QImage> decode(QIODevice *device, const QSize &displaySize)
{
    QImageReader reader(device);
    if (displaySize.isValid() && !displaySize.isEmpty()) {
        const QSize full = reader.size();
        if (full.isValid()) {
            const QSize covering = full.scaled(displaySize, Qt::KeepAspectRatioByExpanding);
            if (covering.width() < full.width())
                reader.setScaledSize(covering);
        }
    }
    QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    return image;
}

// Says when a reply has ended, or has gone with its network manager (which deletes its replies
// without a word).
class ReplyWatch : public QObject
{
    Q_OBJECT
public:
    explicit ReplyWatch(QNetworkReply *reply)
    {
        connect(reply, &QNetworkReply::finished, this, &ReplyWatch::ended);
        connect(reply, &QObject::destroyed, this, &ReplyWatch::ended);
    }
Q_SIGNALS:
    void ended();
};

} // namespace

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

std::optional<QImage> cachedImage(const QUrl &url, const QSize &displaySize)
{
    QFile file(filePath(url));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return decode(&file, displaySize);
}

QCoro::Task<std::optional<QImage>> image(QUrl url, QNetworkAccessManager *networkManager, QSize displaySize)
{
    // The manager may belong to something that goes before this task ends (a QML engine).
    QPointer<QNetworkAccessManager> network(networkManager);
    // Named futures: g++ 12 mishandles temporaries inside co_await.
    QFuture<std::optional<QImage>> reading
        = QtConcurrent::run([url, displaySize] { return cachedImage(url, displaySize); });
    if (auto cached = co_await reading)
        co_return cached;
    if (!network || !url.isValid())
        co_return std::nullopt;

    QNetworkRequest request(url);
    request.setTransferTimeout(60'000);
    QPointer<QNetworkReply> reply(network->get(request));
    capBody(reply);
    {
        ReplyWatch watch(reply);
        auto ended = qCoro(&watch, &ReplyWatch::ended);
        co_await std::move(ended);
    }
    if (!reply)
        co_return std::nullopt;
    if (reply->property(oversizedProperty).toBool()) {
        qCWarning(lcScreens) << "artwork from" << url.host() << "is larger than"
                             << maxArtworkBytes / (1024 * 1024) << "MB; not read";
        reply->deleteLater();
        co_return std::nullopt;
    }
    // Everything is taken from the reply before the next wait, during which its manager may go.
    const bool answered = reply->error() == QNetworkReply::NoError
        && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
    const QByteArray body = answered ? reply->readAll() : QByteArray();
    reply->deleteLater();
    if (!answered)
        co_return std::nullopt;

    QFuture<std::optional<QImage>> storing
        = QtConcurrent::run([url, body, displaySize]() -> std::optional<QImage> {
              QBuffer buffer;
              buffer.setData(body);
              buffer.open(QIODevice::ReadOnly);
              auto decoded = decode(&buffer, displaySize);
              if (!decoded)
                  return std::nullopt;
              // Bytes exactly as sent, replaced in one step: a reader never sees half a file. A
              // failed write only costs a fetch next time.
              writeFileAtomically(filePath(url), body);
              return decoded;
          });
    co_return co_await storing;
}

} // namespace orvane::ArtworkCache

#include "ArtworkCache.moc"
