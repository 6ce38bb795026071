#include "AssetInspection.h"

#include "HlsError.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

#include <limits>

namespace orvane::hls {

namespace {

QCoro::Task<QByteArray> fetchText(QNetworkAccessManager &network, QUrl url)
{
    if (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))
        throw HlsError(ErrorCode::UnsupportedAddress,
            QStringLiteral("unsupported address \"%1\"").arg(url.toDisplayString().left(200)));
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(30000);
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    // A body past the reader's limit is given up while it arrives, never held whole.
    bool tooLarge = false;
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [&tooLarge, raw = reply.get()] {
        if (raw->bytesAvailable() > maxPlaylistBytes) {
            tooLarge = true;
            raw->abort();
        }
    });
    co_await reply.get();
    if (tooLarge || reply->bytesAvailable() > maxPlaylistBytes)
        throw HlsError(ErrorCode::TooLarge,
            QStringLiteral("%1 is too large to be a playlist").arg(url.toDisplayString().left(200)));
    if (reply->error() != QNetworkReply::NoError) {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        throw HlsError(ErrorCode::LoadFailed,
            status ? QStringLiteral("%1 answered HTTP %2").arg(url.toDisplayString().left(200)).arg(status)
                   : QStringLiteral("could not load %1: %2")
                         .arg(url.toDisplayString().left(200), reply->errorString()));
    }
    co_return reply->readAll();
}

} // namespace

AssetInfo assetInfo(const MasterPlaylist &master, const MediaPlaylist &firstMedia)
{
    AssetInfo info;
    for (const Variant &v : master.variants) {
        VariantInfo vi;
        vi.peakBitRate = double(v.bandwidth);
        if (v.averageBandwidth)
            vi.averageBitRate = double(*v.averageBandwidth);
        vi.presentationSize = v.resolution;
        vi.hasVideo = v.hasVideo();
        vi.codecs = v.codecs;
        vi.uri = v.uri;
        info.variants.append(vi);
    }
    for (const Rendition &r : master.renditions) {
        if (r.type == Rendition::Type::Audio || r.type == Rendition::Type::Subtitles)
            info.mediaSelections.append(r);
    }
    info.duration = firstMedia.isFinished() ? firstMedia.duration() : std::numeric_limits<double>::infinity();
    return info;
}

QCoro::Task<AssetInfo> inspectAsset(QNetworkAccessManager &network, QUrl address)
{
    const QByteArray text = co_await fetchText(network, address);
    Playlist playlist = parsePlaylist(text, address);
    if (playlist.media) {
        // A bare media playlist: one variant we know nothing about but its address.
        MasterPlaylist master;
        Variant v;
        v.uri = address;
        master.variants.append(v);
        co_return assetInfo(master, *playlist.media);
    }
    // The duration is the same for every variant; prefer one with video, as a player would.
    const MasterPlaylist &master = *playlist.master;
    QUrl mediaUrl = master.variants.first().uri;
    for (const Variant &v : master.variants) {
        if (v.hasVideo()) {
            mediaUrl = v.uri;
            break;
        }
    }
    const QByteArray mediaText = co_await fetchText(network, mediaUrl);
    co_return assetInfo(master, parseMediaPlaylist(mediaText, mediaUrl));
}

} // namespace orvane::hls
