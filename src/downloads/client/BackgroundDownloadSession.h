#pragma once

#include "AssetDownloadTask.h"
#include "DownloadProtocol.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <functional>

class QLocalSocket;

namespace orvane::downloads {

class BackgroundDownloadSession;

// What the session tells its delegate, always on the main thread.
class BackgroundDownloadSessionDelegate
{
public:
    virtual ~BackgroundDownloadSessionDelegate() = default;
    // The package folder is chosen (and created).
    virtual void willDownloadTo(BackgroundDownloadSession *session, AssetDownloadTask *task, const QString &location) = 0;
    // All the ranges of the programme on disk so far, and the range the download will cover.
    virtual void didLoadTimeRanges(BackgroundDownloadSession *session, AssetDownloadTask *task,
                                   const QList<TimeRange> &totalTimeRangesLoaded,
                                   const TimeRange &timeRangeExpectedToLoad) = 0;
    // The complete package, before the completion call.
    virtual void didFinishDownloadingTo(BackgroundDownloadSession *session, AssetDownloadTask *task, const QString &location) = 0;
    // The end of every task: no error, an error, or code -999 for a cancelled task.
    virtual void didCompleteWithError(BackgroundDownloadSession *session, AssetDownloadTask *task,
                                      const std::optional<DownloadError> &error) = 0;
};

// The app's side of orvane-downloadd: the stand-in for the platform's background asset download
// session. Made with the session identifier (bundle identifier + ".downloads") and a delegate.
// It connects to the service of that identifier, starting it when nobody answers, and
// reconnects (restarting it) whenever the service goes away; after every connection the service
// hands over its task list and then the finishes nobody has handled yet.
class BackgroundDownloadSession : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        // orvane-downloadd; empty: $ORVANE_DOWNLOADD, else the one beside this executable.
        QString servicePath;
    };

    BackgroundDownloadSession(QString identifier, BackgroundDownloadSessionDelegate *delegate, QObject *parent = nullptr);
    BackgroundDownloadSession(QString identifier, BackgroundDownloadSessionDelegate *delegate, Options options,
                              QObject *parent = nullptr);
    ~BackgroundDownloadSession() override;

    const QString &identifier() const { return m_identifier; }
    bool isConnected() const;

    // A new task, suspended until resume(). The description is the app's key for it (a rental id).
    AssetDownloadTask *makeAssetDownloadTask(const QUrl &source, const QString &title, const TaskOptions &options,
                                             const QString &description);
    // Every task the service holds, answered on the main thread once the service has said so;
    // nothing is called when `context` is gone by then.
    void getAllTasks(QObject *context, std::function<void(const QList<AssetDownloadTask *> &)> answer);

    // Where this session's service keeps its packages, and the newest complete one of an address.
    QString packagesFolder() const;
    std::optional<QString> findPackage(const QUrl &source) const;

Q_SIGNALS:
    void connectedChanged(bool connected);
    // The service's task list arrived (after every connection, and for getAllTasks).
    void tasksReceived(const QList<orvane::downloads::AssetDownloadTask *> &tasks);

private:
    friend class AssetDownloadTask;
    void send(const QByteArray &message);
    void connectToService();
    void onConnected();
    void onDisconnected();
    void onConnectFailed();
    void startService();
    void readMessages();
    void handle(const ProtocolMessage &message);
    void handleTaskList(const QJsonArray &tasks);
    void handleFinished(const TaskInfo &info);
    AssetDownloadTask *taskFor(const TaskInfo &info);
    void complete(AssetDownloadTask *task, const std::optional<DownloadError> &error);

    QString m_identifier;
    BackgroundDownloadSessionDelegate *m_delegate;
    Options m_options;
    QLocalSocket *m_socket = nullptr;
    LineReader m_reader;
    QList<QByteArray> m_queue; // sent once connected
    QHash<QString, AssetDownloadTask *> m_tasks;
    QSet<QString> m_unconfirmed; // created here, not yet seen in anything the service sent
    QList<QPair<QPointer<QObject>, std::function<void(const QList<AssetDownloadTask *> &)>>> m_pendingLists;
    QTimer m_retryTimer;
    int m_failedAttempts = 0;
    qint64 m_lastServiceStart = 0;
    bool m_ready = false; // connected and greeted
};

} // namespace orvane::downloads
