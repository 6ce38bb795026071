/*
 * Turns an HLS playlist's variants into the picture qualities a download can pick, and turns byte
 * counts into the text shown for sizes and space warnings. The coroutine `options` loads the asset
 * and converts each variant to a `Variant`. It asks `renditionBitRate` what the separately fetched
 * audio and subtitle playlists add, then passes both to the static `options`, which keeps one
 * variant per height and estimates each download's size. `formatted` serves `menuTitle`, the
 * disk-space message and callers elsewhere.
 */
#include "DownloadQuality.h"

#include "AssetInspection.h"

#include <QDir>
#include <QLocale>
#include <QMap>
#include <QStorageInfo>

#include <cmath>
#include <limits>

namespace orvane {

QList<DownloadQuality> DownloadQuality::options(
    const QList<Variant> &variants, double durationSeconds, double renditionBitRate)
{
    // Keyed by height, so iteration runs in ascending height and each height holds one variant.
    QMap<int, Variant> kept;
    for (const Variant &variant : variants) {
        if (!variant.hasVideo || !variant.peakBitRate)
            continue;
        const int height = int(variant.height);
        const auto existing = kept.constFind(height);
        // With no entry yet the bar is 0, so a variant with a zero or negative peak rate is never
        // kept.
        const double keptRate = existing == kept.constEnd() ? 0.0 : existing->peakBitRate.value_or(0.0);
        // The strict comparison leaves the first of equal peak rates in place.
        if (*variant.peakBitRate > keptRate)
            kept.insert(height, variant);
    }

    QList<DownloadQuality> qualities;
    for (auto it = kept.constBegin(); it != kept.constEnd(); ++it) {
        DownloadQuality quality {it.key(), *it->peakBitRate, std::nullopt};
        if (std::isfinite(durationSeconds)) {
            // Bits per second times seconds, divided by 8 (the 0.125), gives bytes. For example,
            // an average of 5,000,000 plus 192,000 for renditions over 6,000 s gives 5,192,000 ×
            // 6,000 × 0.125 = 3,894,000,000 bytes. Without an average rate, the peak rate is used.
            const double bytes
                = (it->averageBitRate.value_or(*it->peakBitRate) + std::max(0.0, renditionBitRate))
                * durationSeconds * 0.125;
            // A negative, NaN or out-of-range result leaves the estimate unset rather than
            // wrapping when cast.
            if (bytes >= 0 && bytes < double(std::numeric_limits<qint64>::max()))
                quality.estimatedBytes = qint64(bytes);
        }
        qualities.prepend(quality); // the map is ascending; highest first
    }
    return qualities;
}

double DownloadQuality::renditionBitRate(
    const QList<hls::Rendition> &renditions, const QList<Variant> &variants)
{
    std::optional<double> audioOnly;
    for (const Variant &variant : variants) {
        // The highest rate among audio-only variants with a positive peak stands for every
        // separate audio rendition.
        if (!variant.hasVideo && variant.peakBitRate && *variant.peakBitRate > 0)
            audioOnly
                = std::max(audioOnly.value_or(0.0), variant.averageBitRate.value_or(*variant.peakBitRate));
    }
    // Stereo AAC rarely passes 192 kbit/s, surround sound 384.
    constexpr double stereo = 192e3;
    constexpr double surround = 384e3;
    // A subtitle file is text: a few hundred bytes for each segment.
    constexpr double subtitles = 2e3;
    double audioTotal = 0;
    double richestAudio = 0;
    double total = 0;
    for (const hls::Rendition &rendition : renditions) {
        // A rendition without its own URI adds nothing, because the variant's rate already covers
        // it.
        if (!rendition.uri)
            continue; // carried in the variant's own stream
        if (rendition.type == hls::Rendition::Type::Audio) {
            // The channel count is the part before the first '/', so "6/JOC" gives 6. Text that
            // does not parse gives 0, which is treated as stereo.
            const int channels = rendition.channels.section(u'/', 0, 0).toInt();
            const double rate = audioOnly.value_or(channels > 2 ? surround : stereo);
            audioTotal += rate;
            richestAudio = std::max(richestAudio, rate);
        } else if (rendition.type == hls::Rendition::Type::Subtitles) {
            total += subtitles;
        }
    }
    // One audio rendition, the richest, is already inside each variant's rate, so it is taken back
    // out. For example, two stereo renditions and one subtitle playlist give 2,000 + 384,000 −
    // 192,000 = 194,000 bit/s.
    return total + audioTotal - richestAudio;
}

QCoro::Task<QList<DownloadQuality>> DownloadQuality::options(QNetworkAccessManager &network, QUrl hlsURL)
{
    // Errors thrown while loading the asset propagate out of this coroutine to its awaiter.
    const hls::AssetInfo asset = co_await hls::inspectAsset(network, hlsURL);
    QList<Variant> variants;
    for (const hls::VariantInfo &info : asset.variants) {
        // An invalid presentation size becomes height 0, and a non-positive peak rate becomes no
        // rate, so `options` drops that variant.
        variants.append(
            {info.hasVideo, double(info.presentationSize.isValid() ? info.presentationSize.height() : 0),
                info.peakBitRate > 0 ? std::optional(info.peakBitRate) : std::nullopt, info.averageBitRate});
    }
    // The same variant list feeds both calls, so audio-only variants fix the rendition rate before
    // they are filtered out.
    co_return options(variants, asset.duration, renditionBitRate(asset.mediaSelections, variants));
}

QString DownloadQuality::label() const
{
    return QString::number(height) + u'p';
}

QString DownloadQuality::menuTitle() const
{
    if (!estimatedBytes)
        return label();
    // Without an estimate, the title is only the label; otherwise a middle dot separates it from
    // the formatted size.
    return label() + QStringLiteral(" \u00B7 ") + formatted(*estimatedBytes);
}

std::optional<QString> DownloadQuality::diskSpaceProblem(qint64 promisedBytes) const
{
    if (!estimatedBytes)
        return std::nullopt;
    // Space is measured on the volume holding the home folder. A volume that cannot be queried
    // yields no warning rather than blocking the download.
    const QStorageInfo volume(QDir::homePath());
    if (!volume.isValid() || !volume.isReady())
        return std::nullopt;
    return diskSpaceProblem(estimatedBytes, volume.bytesAvailable(), promisedBytes);
}

std::optional<QString> DownloadQuality::diskSpaceProblem(
    std::optional<qint64> estimatedBytes, std::optional<qint64> availableBytes, qint64 promisedBytes)
{
    // Nothing to compare, or a negative free count, means no warning.
    if (!estimatedBytes || !availableBytes || *availableBytes < 0)
        return std::nullopt;
    // Space promised to running downloads is taken off what is free, never going below 0.
    availableBytes = std::max<qint64>(0, *availableBytes - std::max<qint64>(0, promisedBytes));
    const qint64 estimated = *estimatedBytes;
    // Past the 64-bit range counts as too little space.
    const bool overflow = estimated > std::numeric_limits<qint64>::max() - estimated / 10;
    // The estimate plus 10 % must fit. For example, 3,000,000,000 estimated needs 3,300,000,000
    // free, so 3,200,000,000 free produces the message.
    if (!overflow && *availableBytes >= estimated + estimated / 10)
        return std::nullopt;
    return QStringLiteral("Not enough disk space: this download needs about ") + formatted(estimated)
        + QStringLiteral(", and only ") + formatted(*availableBytes) + QStringLiteral(" is free.");
}

QString DownloadQuality::formatted(qint64 bytes)
{
    if (bytes == 0)
        return QStringLiteral("Zero KB");
    // A fixed English locale keeps '.' as the decimal point, which the zero stripping below
    // depends on.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // Negative counts are formatted with their sign but choose units by their size.
    const qint64 magnitude = bytes < 0 ? -bytes : bytes;
    if (magnitude < 1000)
        return english.toString(bytes)
            + (magnitude == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));

    static const char *const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = double(bytes);
    int unit = -1;
    // Divides by 1,000 until the rounded value falls under 1,000 or EB is reached. Rounding before
    // the test moves 999,999 bytes (999.999 KB, rounded to 1,000) on to MB, where it prints as "1
    // MB".
    for (;;) {
        value /= 1000.0;
        ++unit;
        // Digits after the point: none for KB, one for MB, two beyond.
        const int digits = unit == 0 ? 0 : unit == 1 ? 1 : 2;
        const double scale = std::pow(10.0, digits);
        const double rounded = std::round(value * scale) / scale;
        if (std::abs(rounded) < 1000.0 || unit == 5) {
            QString text = english.toString(rounded, 'f', digits);
            if (digits > 0) {
                // No padding zeros: "2.5 GB", not "2.50 GB".
                while (text.endsWith(u'0'))
                    text.chop(1);
                if (text.endsWith(u'.'))
                    text.chop(1);
            }
            return text + u' ' + QLatin1String(units[unit]);
        }
    }
}

} // namespace orvane
