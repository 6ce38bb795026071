/*
 * Builds the status line shown under a download that is waiting. `waitingLine` picks the wording
 * by reason, and `when` adds the retry time relative to `now`.
 */
#include "DownloadWaiting.h"

#include "DownloadQuality.h"

namespace orvane {

namespace {

QString when(const QDateTime &next, const QDateTime &now, const QTimeZone &zone)
{
    // An unknown next attempt adds nothing to the line.
    if (!next.isValid())
        return {};
    const qint64 ms = now.msecsTo(next);
    if (ms <= 0)
        return QStringLiteral(" — trying again now");
    // Seconds are rounded up, so 1,500 ms shows as "2 s" and never as 0.
    if (ms < 60000)
        return QStringLiteral(" — trying again in %1 s").arg((ms + 999) / 1000);
    // Attempts a minute or more away show the clock time in `zone`, as hours and minutes.
    return QStringLiteral(" — trying again at %1")
        .arg(next.toTimeZone(zone).toString(QStringLiteral("HH:mm")));
}

} // namespace

QString waitingLine(const DownloadWaiting &waiting, const QDateTime &now, const QTimeZone &zone)
{
    switch (waiting.reason) {
    case DownloadWaiting::Reason::None:
        return {};
    case DownloadWaiting::Reason::Network:
        return QStringLiteral("Waiting for the network") + when(waiting.nextAttempt, now, zone);
    case DownloadWaiting::Reason::Server:
        return QStringLiteral("The server is busy") + when(waiting.nextAttempt, now, zone);
    case DownloadWaiting::Reason::DiskFull:
        // With no positive byte count, the line cannot say how much to free.
        if (waiting.bytesNeeded <= 0)
            return QStringLiteral("Disk full");
        return QStringLiteral("Disk full — free %1 to go on")
            .arg(DownloadQuality::formatted(waiting.bytesNeeded));
    }
    return {};
}

} // namespace orvane
