/*
 * Mirrors one download task of the background session on this side and tracks its progress.
 * `update` and `setCounts` take state and counts reported by the session. `resume`, `suspend` and
 * `cancel` change the local state at once and send the matching message through the session.
 */
#include "AssetDownloadTask.h"

#include "BackgroundDownloadSession.h"

namespace orvane::downloads {

void DownloadProgress::setFraction(double fraction)
{
    // Progress is clamped to [0, 1] and only moves forward, so a late or lower report neither
    // moves the bar back nor emits a signal.
    fraction = std::clamp(fraction, 0.0, 1.0);
    if (fraction <= m_fraction)
        return;
    m_fraction = fraction;
    Q_EMIT fractionCompletedChanged(m_fraction);
}

AssetDownloadTask::AssetDownloadTask(TaskInfo info, BackgroundDownloadSession *session)
    : QObject(session)
    , m_info(std::move(info))
    , m_session(session)
    , m_progress(new DownloadProgress(this))
{
    // Starts the progress from what the session already reported for the task.
    m_progress->setFraction(m_info.fractionCompleted);
}

void AssetDownloadTask::update(const TaskInfo &info)
{
    const TaskState old = m_info.state;
    m_info = info;
    m_progress->setFraction(info.fractionCompleted);
    // The signal fires only when the state actually changes, not on every report.
    if (old != m_info.state)
        Q_EMIT stateChanged(m_info.state);
}

void AssetDownloadTask::setCounts(qint64 received, qint64 expected, double fraction)
{
    m_info.bytesReceived = received;
    m_info.bytesExpected = expected;
    // The stored fraction also only grows, matching what the progress object shows.
    m_info.fractionCompleted = std::max(m_info.fractionCompleted, fraction);
    m_progress->setFraction(fraction);
}

void AssetDownloadTask::resume()
{
    // Acts only with a session and only from Suspended. The state is set before the message is
    // sent, so listeners see Running without waiting for a reply.
    if (m_session && m_info.state == TaskState::Suspended) {
        m_info.state = TaskState::Running;
        m_session->send(encodeMessage(Message::resume, {{QStringLiteral("id"), m_info.id}}));
        Q_EMIT stateChanged(m_info.state);
    }
}

void AssetDownloadTask::suspend()
{
    if (m_session && m_info.state == TaskState::Running) {
        m_info.state = TaskState::Suspended;
        m_session->send(encodeMessage(Message::suspend, {{QStringLiteral("id"), m_info.id}}));
        Q_EMIT stateChanged(m_info.state);
    }
}

void AssetDownloadTask::cancel()
{
    // Only a running or suspended task can be canceled. Canceling marks the task as Canceling
    // until the session reports back.
    if (m_session && (m_info.state == TaskState::Running || m_info.state == TaskState::Suspended)) {
        m_info.state = TaskState::Canceling;
        m_session->send(encodeMessage(Message::cancel, {{QStringLiteral("id"), m_info.id}}));
        Q_EMIT stateChanged(m_info.state);
    }
}

} // namespace orvane::downloads
