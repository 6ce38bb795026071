#pragma once

#include <QDateTime>
#include <QString>
#include <QTimeZone>

namespace orvane {

// Why a running download is not moving, as the download service reports it, and when it tries
// again.
struct DownloadWaiting
{
    enum class Reason { None, Network, Server, DiskFull };
    Reason reason = Reason::None;
    QDateTime nextAttempt; // invalid: not known
    qint64 bytesNeeded = 0; // with DiskFull: what must be freed to go on

    bool isWaiting() const { return reason != Reason::None; }
    bool operator==(const DownloadWaiting &) const = default;
};

// The second line of a waiting download's card: "Waiting for the network — trying again in
// 12 s", "The server is busy — trying again at 14:05", "Disk full — free 1.2 GB to go on". An
// attempt less than a minute away is counted down in seconds, a later one given as a time of day
// in `zone`. Empty when the download does not wait.
QString waitingLine(const DownloadWaiting &waiting, const QDateTime &now,
    const QTimeZone &zone = QTimeZone::systemTimeZone());

} // namespace orvane
