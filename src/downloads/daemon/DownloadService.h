#pragma once

#include "DownloadProtocol.h"
#include "LocalListener.h"
#include "PackageFetcher.h"
#include "TaskTable.h"

#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QLockFile>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

class QLocalSocket;

namespace orvane::downloads {

// orvane-downloadd's service mode: one process per session identifier. It owns the task table
// and the fetchers, answers clients on a local socket, and quits when it has neither work nor
// a client for a while. A task held until its not-before time counts as work: the service stays
// to start it, since nothing else would at that hour with the app closed.
class DownloadService : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        std::chrono::milliseconds idleTimeout {30000};
        FetchOptions fetch;
    };

    DownloadService(QString identifier, Options options, QObject *parent = nullptr);
    ~DownloadService() override;

    enum class StartResult { Listening, AlreadyRunning, Failed };
    StartResult start();

Q_SIGNALS:
    void idle(); // nothing to do and nobody connected, for the idle time

private:
    struct Client;

    void acceptClient(qintptr descriptor);
    void readClient(Client *client);
    void dropClient(Client *client, const QString &reason);
    void handle(Client *client, const ProtocolMessage &message);
    void send(Client *client, const QByteArray &message);
    void broadcast(const QByteArray &message);
    QList<QByteArray> taskList() const;

    void createTask(Client *client, const QJsonObject &body);
    void createRepair(Client *client, const QJsonObject &body);
    std::optional<QString> repairProblem(
        const QString &package, const QUrl &source, const QStringList &files) const;
    std::optional<TaskRecord> newRecord(Client *client, const QJsonObject &body);
    std::optional<QString> takeUpPackage(const QString &path, const TaskInfo &info);
    void resumeTask(TaskRecord &record);
    void suspendTask(TaskRecord &record);
    void cancelTask(TaskRecord &record);
    void finishCancel(const QString &id);
    void keepOnly(const QJsonArray &paths);
    bool isOwnPackageFolder(const QString &folder) const;
    bool isFolderOfLiveTask(const QString &canonicalFolder) const;
    QByteArray stateOf(const TaskRecord &record) const;
    void startFetcher(TaskRecord &record);
    // A running task whose not-before time is still ahead.
    static bool isHeld(const TaskRecord &record, const QDateTime &now);
    bool holdsTasks() const;
    void armHoldTimer();
    void releaseHeldTasks();
    void onFetchFinished(const QString &id, const DownloadError &error);
    void completeTask(TaskRecord &record, std::optional<DownloadError> error);
    void taskChanged(const TaskRecord &record);
    void save();
    void updateIdleTimer();

    QString m_identifier;
    Options m_options;
    std::unique_ptr<QLockFile> m_lock;
    LocalListener m_listener;
    QList<Client *> m_clients;
    TaskTable m_table;
    QHash<QString, QPointer<PackageFetcher>> m_fetchers;
    QTimer m_idleTimer;
    QTimer m_holdTimer;
};

} // namespace orvane::downloads
