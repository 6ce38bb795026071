#pragma once

#include "Playlist.h"

#include <QCoro/QCoroTask>
#include <QSize>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;

namespace orvane::hls {

// One variant as the qualities screen sees it.
struct VariantInfo
{
    double peakBitRate = 0; // BANDWIDTH
    std::optional<double> averageBitRate; // AVERAGE-BANDWIDTH
    QSize presentationSize; // RESOLUTION; invalid when not given
    bool hasVideo = false;
    QString codecs;
    QUrl uri;
};

struct AssetInfo
{
    QList<VariantInfo> variants; // in playlist order
    QList<Rendition> mediaSelections; // every audio and subtitle rendition
    // Seconds: the sum of a media playlist's EXTINF durations; +infinity while the programme is
    // live (its playlist may still grow), so no size can be estimated from it.
    double duration = 0;
};

// Builds the inspection from a master playlist and the text of one of its media playlists.
AssetInfo assetInfo(const MasterPlaylist &master, const MediaPlaylist &firstMedia);

// Loads an HLS address (a master playlist, or a single media playlist) and one media playlist
// for the duration. Throws HlsError: LoadFailed for transport and HTTP failures, NotAPlaylist or
// Malformed for bad text.
QCoro::Task<AssetInfo> inspectAsset(QNetworkAccessManager &network, QUrl address);

} // namespace orvane::hls
