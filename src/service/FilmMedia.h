#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace orvane {

// A film's media: its asset id and the address of its HLS master playlist.
struct FilmMedia
{
    QString assetId;
    std::optional<QUrl> hlsURL;
    // The address was derived from the asset id rather than confirmed by the service.
    bool isGuessed = false;

    bool operator==(const FilmMedia &) const = default;
};

// What a download of one screening is started with.
struct RentalPlayback
{
    QString rentalId; // the screening's id
    QUrl hlsURL;
    std::optional<QString> drmAssetId;

    bool operator==(const RentalPlayback &) const = default;
};

} // namespace orvane
