#pragma once

#include "DownloadProtocol.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <optional>

namespace orvane::downloads {

class BackgroundDownloadSession;

// The completed fraction of one task, observable. It never goes backwards.
class DownloadProgress : public QObject
{
    Q_OBJECT
    Q_PROPERTY(double fractionCompleted READ fractionCompleted NOTIFY fractionCompletedChanged)
public:
    using QObject::QObject;
    double fractionCompleted() const { return m_fraction; }

Q_SIGNALS:
    void fractionCompletedChanged(double fractionCompleted);

private:
    friend class AssetDownloadTask;
    void setFraction(double fraction);
    double m_fraction = 0;
};

// One download of the background session, as the app sees it. Made by the session; lives as long
// as the session. Operations are sent to the service and take effect there.
class AssetDownloadTask : public QObject
{
    Q_OBJECT
public:
    const QString &taskIdentifier() const { return m_info.id; }
    const QString &taskDescription() const { return m_info.description; }
    const QUrl &url() const { return m_info.source; }
    const QString &title() const { return m_info.title; }
    const TaskOptions &options() const { return m_info.options; }
    TaskState state() const { return m_info.state; }
    qint64 countOfBytesReceived() const { return m_info.bytesReceived; }
    qint64 countOfBytesExpectedToReceive() const { return m_info.bytesExpected; }
    const std::optional<DownloadError> &error() const { return m_info.error; }
    // The package folder, once the service has chosen it.
    const QString &location() const { return m_info.location; }
    DownloadProgress *progress() const { return m_progress; }

    void resume();
    void suspend();
    void cancel();

Q_SIGNALS:
    void stateChanged(orvane::downloads::TaskState state);

private:
    friend class BackgroundDownloadSession;
    AssetDownloadTask(TaskInfo info, BackgroundDownloadSession *session);
    void update(const TaskInfo &info);
    void setCounts(qint64 received, qint64 expected, double fraction);

    TaskInfo m_info;
    QPointer<BackgroundDownloadSession> m_session;
    DownloadProgress *m_progress = nullptr;
};

} // namespace orvane::downloads
