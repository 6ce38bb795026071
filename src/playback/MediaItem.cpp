#include "MediaItem.h"

namespace orvane {

MediaItem::MediaItem(const QUrl &url, QObject *parent)
    : QObject(parent)
    , m_url(url)
{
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
}

void MediaItem::reportPlayedToEnd()
{
    Q_EMIT didPlayToEnd();
}

} // namespace orvane
