/*
 * Holds one film's state as the player learns it: status, duration, and whether the film failed to
 * play to its end. For a checked package it combines two events that arrive in either order, the
 * player's failure report and the background hashing result. When the hashing is done and found
 * bad files or saw a failure, packageDamaged is emitted once.
 */
#include "MediaItem.h"

#include <QFutureWatcher>

namespace orvane {

MediaItem::MediaItem(const QUrl &url, QObject *parent)
    : QObject(parent)
    , m_url(url)
{
}

MediaItem::~MediaItem()
{
    // Cancelling lets the hashing task stop early once no one is left to read its result.
    m_hashing.cancel();
}

void MediaItem::checkPackage(
    const QStringList &badBySize, QFuture<QStringList> hashing, const QString &damageText)
{
    m_checkedPackage = true;
    m_hashing = hashing;
    // A child of the item: nothing arrives once the item is gone.
    auto *watcher = new QFutureWatcher<QStringList>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, badBySize, damageText] {
        // A cancelled hashing, or one without a result, leaves m_badFiles unset, so packageDamaged
        // is never sent.
        if (watcher->isCanceled() || watcher->future().resultCount() == 0)
            return;
        const QStringList badByHash = watcher->result();
        // A bad hash is reported as a failure to play to the end even if playback itself never ran
        // into the damage.
        if (!badByHash.isEmpty())
            reportFailedToPlayToEnd(damageText);
        m_badFiles = badBySize + badByHash;
        reportDamageWhenKnown();
    });
    watcher->setFuture(hashing);
}

void MediaItem::reportDamageWhenKnown()
{
    // Called from both the hashing finish and reportFailedToPlayToEnd, so whichever of the two
    // comes last emits.
    if (!m_checkedPackage || !m_badFiles || m_reportedDamage)
        return;
    if (m_badFiles->isEmpty() && !m_reportedFailureToEnd)
        return;
    m_reportedDamage = true;
    Q_EMIT packageDamaged(*m_badFiles);
}

void MediaItem::fail(const QString &description)
{
    if (m_status == Status::Failed)
        return;
    m_status = Status::Failed;
    m_errorDescription = description;
    Q_EMIT statusChanged(m_status);
}

void MediaItem::becomeReady()
{
    if (m_status != Status::Unknown)
        return;
    m_status = Status::ReadyToPlay;
    Q_EMIT statusChanged(m_status);
}

void MediaItem::setDuration(double seconds)
{
    // NaN never equals itself, so two unknown durations are treated as equal explicitly.
    const bool bothUnknown = std::isnan(seconds) && std::isnan(m_duration);
    if (bothUnknown || seconds == m_duration)
        return;
    m_duration = seconds;
    Q_EMIT durationChanged();
}

void MediaItem::reportFailedToPlayToEnd(const QString &description)
{
    if (m_reportedFailureToEnd)
        return;
    m_reportedFailureToEnd = true;
    Q_EMIT failedToPlayToEnd(description);
    reportDamageWhenKnown();
}

void MediaItem::reportPlayedToEnd()
{
    Q_EMIT didPlayToEnd();
}

} // namespace orvane
