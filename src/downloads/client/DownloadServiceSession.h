#pragma once

#include "BackgroundDownloadSession.h"
#include "DownloadProtocol.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <optional>

class QLocalSocket;

namespace orvane::downloads {

class DownloadServiceSession;

// One task of orvane-downloadd, mirrored in the app. Owned by its session.
class DownloadServiceTask : public orvane::DownloadTask
{
    Q_OBJECT
public:
    QString taskDescription() const override { return m_info.description; }
    QUrl assetURL() const override { return m_info.source; }
    State state() const override { return State(int(m_info.state)); }
    qint64 countOfBytesReceived() const override { return m_info.bytesReceived; }
    qint64 countOfBytesExpectedToReceive() const override { return m_info.bytesExpected; }
    std::optional<DownloadTaskError> error() const override;
    double fractionCompleted() const override { return m_fraction; }
    DownloadWaiting waiting() const override;

    void resume() override;
    void suspend() override;
    void cancel() override;

    const QString &taskIdentifier() const { return m_info.id; }
    const QString &title() const { return m_info.title; }
    // The package folder, once the service has chosen it.
    const QString &location() const { return m_info.location; }

private:
    friend class DownloadServiceSession;
    DownloadServiceTask(TaskInfo info, DownloadServiceSession *session);
    void update(const TaskInfo &info);
    void setFraction(double fraction);
    void command(TaskState wanted);
    void setWaiting(const TaskWaiting &waiting);

    TaskInfo m_info;
    QPointer<DownloadServiceSession> m_session;
    double m_fraction = 0; // never goes backwards
    // The state the last command asks for, until the service's answer shows it taken: sent again
    // after a reconnection, since a command can be lost with a dying connection.
    std::optional<TaskState> m_wanted;
    bool m_cancelRequested = false;
    QString m_resumeFrom; // sent with the creation
    std::optional<DownloadConfiguration::Repair> m_repair; // created as a repair
    QString m_reportedLocation;
};

// The app's session to orvane-downloadd, the background download service of one session
// identifier (bundle identifier + ".downloads"). It connects to the service's local socket,
// starting the service when nobody answers, and reconnects (restarting it) whenever the service
// goes away. After every connection the service hands over its task list, then the finishes
// nobody has handled yet; every report reaches the signals on the main thread.
class DownloadServiceSession : public orvane::BackgroundDownloadSession
{
    Q_OBJECT
public:
    struct Options
    {
        // orvane-downloadd; empty: $ORVANE_DOWNLOADD, else the one beside this executable.
        QString servicePath;
        // A service that cannot be started or reached for this long fails the downloads that
        // wait for it.
        std::chrono::milliseconds startTimeout {10000};
    };

    explicit DownloadServiceSession(QString identifier, QObject *parent = nullptr);
    DownloadServiceSession(QString identifier, Options options, QObject *parent = nullptr);
    ~DownloadServiceSession() override;

    const QString &identifier() const { return m_identifier; }
    bool isConnected() const { return m_ready; }

    QCoro::Task<QList<DownloadTask *>> allTasks() override;
    // Suspended until resume().
    DownloadTask *makeAssetDownloadTask(
        const DownloadConfiguration &configuration, const QString &taskDescription) override;
    std::optional<QString> findPackage(const QUrl &downloadedFrom) const override;
    QString packageFolder() const override;
    bool cancelsInService() const override { return m_socket && m_serviceProblem.isEmpty(); }
    void keepPackages(const QStringList &paths) override;
    // "The download service could not start: <reason>" once it could not be started or reached
    // in time; empty while it answers or may still come.
    const QString &serviceProblem() const { return m_serviceProblem; }

Q_SIGNALS:
    void connectedChanged(bool connected);
    // The service's task list arrived: after every connection, and for allTasks.
    void tasksReceived(const QList<orvane::DownloadTask *> &tasks);

private:
    friend class DownloadServiceTask;
    void send(const QByteArray &message);
    void sendCommand(DownloadServiceTask *task);
    void createInService(DownloadServiceTask *task);
    void reportLocation(DownloadServiceTask *task, const QString &location);
    void connectToService();
    void onConnected();
    void onDisconnected();
    void onConnectFailed();
    bool startService();
    void watchForStart();
    void giveUp();
    void readMessages();
    void handle(const ProtocolMessage &message);
    void handleTaskList(const QJsonArray &tasks);
    void handleFinished(const TaskInfo &info);
    DownloadServiceTask *taskFor(const TaskInfo &info);
    void complete(DownloadServiceTask *task, std::optional<DownloadError> error);

    QString m_identifier;
    Options m_options;
    QLocalSocket *m_socket = nullptr;
    LineReader m_reader {LineReader::Overlong::Skip};
    QJsonArray m_listSoFar; // a task list that comes in several messages
    QList<QByteArray> m_queue; // sent once connected
    QHash<QString, DownloadServiceTask *> m_tasks;
    QSet<QString> m_delivered; // tasks whose end the signals have reported
    QSet<QString> m_unconfirmed; // created here, not yet seen in anything the service sent
    QTimer m_retryTimer;
    QTimer m_startDeadline;
    QString m_startProblem; // why the last start failed, when it did at once
    QString m_serviceProblem;
    int m_failedAttempts = 0;
    int m_quickDrops = 0; // connections in a row that the service closed at once
    QElapsedTimer m_connectedFor;
    qint64 m_lastServiceStart = 0;
    bool m_ready = false; // connected and greeted
    struct ListAwaiter;
    QList<QPair<std::coroutine_handle<>, QList<DownloadTask *> *>> m_listWaiters;
};

} // namespace orvane::downloads
