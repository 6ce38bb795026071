#pragma once

#include "Playlist.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <optional>

class QNetworkAccessManager;

namespace orvane {

// One picture quality a film offers: a video height, the peak bit rate that picks its variant,
// and an estimate of the whole download's size.
struct DownloadQuality
{
    int height = 0;
    double peakBitRate = 0;
    std::optional<qint64> estimatedBytes;

    bool operator==(const DownloadQuality &) const = default;

    // What the playlist says of one variant.
    struct Variant
    {
        bool hasVideo = false;
        double height = 0; // of the presentation size
        std::optional<double> peakBitRate;
        std::optional<double> averageBitRate;
    };

    // One quality per height (the highest peak rate wins, the first of equals stays), highest
    // first; audio-only variants and those without a positive peak rate are left out.
    // durationSeconds not finite: no estimates. The estimate counts renditionBitRate beside each
    // variant's own rate.
    static QList<DownloadQuality> options(
        const QList<Variant> &variants, double durationSeconds, double renditionBitRate = 0);
    // What the audio and subtitle renditions the download service fetches besides the variant
    // (every one with a playlist of its own) add to its rate, in bits per second. A variant's rate
    // already counts one audio rendition, the richest. An audio rendition's rate is that of an
    // audio-only variant when the master has one, else a generous guess by its channels.
    static double renditionBitRate(const QList<hls::Rendition> &renditions, const QList<Variant> &variants);
    // The qualities of a film's HLS address. Throws the playlist loader's error when the
    // variants or the duration cannot be loaded.
    static QCoro::Task<QList<DownloadQuality>> options(QNetworkAccessManager &network, QUrl hlsURL);

    // "1080p" or "1080p · 2.5 GB"
    QString menuTitle() const;
    // "1080p": how usage events name a chosen quality.
    QString label() const;

    // A ready-to-show message when the volume holding the home folder lacks room (10 % margin).
    // What downloads already under way will still write (promisedBytes) is not counted as free.
    std::optional<QString> diskSpaceProblem(qint64 promisedBytes = 0) const;
    static std::optional<QString> diskSpaceProblem(
        std::optional<qint64> estimatedBytes, std::optional<qint64> availableBytes, qint64 promisedBytes = 0);

    // Decimal byte counts as a file size: "Zero KB", "12 KB", "123.5 MB", "2.5 GB".
    static QString formatted(qint64 bytes);
};

} // namespace orvane
