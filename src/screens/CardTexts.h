#pragma once

#include "DownloadQuality.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace orvane::CardTexts {

// Time left until a start: "2:05", "5h 12m", "2d 5h".
QString countdown(const QDateTime &to, const QDateTime &from);

// "Not downloaded — event in 3 days", "… event is soon", or "Not downloaded" without a future
// start. Days are whole days in the local calendar.
QString notDownloadedLabel(const std::optional<QDateTime> &start, const QDateTime &now);

// "Downloading 42%" or "Paused — 42%", the percentage truncated.
QString progressText(double progress, bool isPaused);
int percent(double progress);

// The split button's title: "Download 720p" only when there is a choice and one is made.
QString downloadTitle(
    const QList<DownloadQuality> &qualities, const std::optional<DownloadQuality> &selection);

// One entry of the quality menu with its pre-flight: "1080p · 2.5 GB · ready by 2:20 PM" when the
// speed of the last download is known; disabled with "1080p · won't fit — 1.1 GB free" when the
// quality does not fit on the disk.
struct QualityMenuEntry
{
    QString title;
    bool enabled = true;
    bool operator==(const QualityMenuEntry &) const = default;
};
QualityMenuEntry qualityMenuEntry(const DownloadQuality &quality, std::optional<qint64> freeBytes,
    std::optional<double> bytesPerSecond, const QDateTime &now);

} // namespace orvane::CardTexts
