#include "DownloadService.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QUuid>

Q_DECLARE_LOGGING_CATEGORY(lcFetch)

namespace orvane::downloads {

struct DownloadService::Client
{
    QLocalSocket *socket = nullptr;
    LineReader reader;
    bool closing = false;
};

DownloadService::DownloadService(QString identifier, Options options, QObject *parent)
    : QObject(parent)
    , m_identifier(std::move(identifier))
    , m_options(options)
    , m_table(ServicePaths::taskTablePath(m_identifier))
{
    m_idleTimer.setSingleShot(true);
    connect(&m_idleTimer, &QTimer::timeout, this, [this] {
        if (m_clients.isEmpty() && m_fetchers.isEmpty())
            Q_EMIT idle();
    });
    connect(&m_server, &QLocalServer::newConnection, this, &DownloadService::acceptClients);
}

DownloadService::~DownloadService()
{
    for (Client *client : std::as_const(m_clients)) {
        client->socket->disconnect(this);
        delete client;
    }
    for (auto &fetcher : m_fetchers)
        delete fetcher.data(); // stops and joins; what is on disk stays for the next start
}

DownloadService::StartResult DownloadService::start()
{
    if (!ServicePaths::isValidSessionIdentifier(m_identifier))
        return StartResult::Failed;
    const QString socketPath = ServicePaths::socketPath(m_identifier);
    QDir().mkpath(QFileInfo(socketPath).path());
    // The lock decides which process serves this identifier; a lock left by a killed service is
    // recognised as stale (its process is gone) and taken over.
    m_lock = std::make_unique<QLockFile>(socketPath + QStringLiteral(".lock"));
    m_lock->setStaleLockTime(0);
    if (!m_lock->tryLock(0))
        return StartResult::AlreadyRunning;
    QLocalServer::removeServer(socketPath); // a socket left behind by a crash
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(socketPath)) {
        qCWarning(lcFetch) << "cannot listen on" << socketPath << m_server.errorString();
        return StartResult::Failed;
    }
    QDir().mkpath(ServicePaths::packagesFolder(m_identifier));
    if (!m_table.load())
        save(); // start empty; the packages on disk stay where they are
    for (TaskRecord &record : m_table.records()) {
        if (record.info.state == TaskState::Running)
            startFetcher(record);
    }
    QStringList canceling;
    for (const TaskRecord &record : m_table.records()) {
        if (record.info.state == TaskState::Canceling)
            canceling.append(record.info.id);
    }
    for (const QString &id : canceling)
        finishCancel(id);
    updateIdleTimer();
    return StartResult::Listening;
}

void DownloadService::acceptClients()
{
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        auto *client = new Client {socket};
        m_clients.append(client);
        connect(socket, &QLocalSocket::readyRead, this, [this, client] { readClient(client); });
        connect(socket, &QLocalSocket::disconnected, this, [this, client] {
            // Later, not now: this may run inside readClient() for the same client.
            m_clients.removeOne(client);
            client->closing = true;
            client->socket->deleteLater();
            QMetaObject::invokeMethod(
                this, [client] { delete client; }, Qt::QueuedConnection);
            updateIdleTimer();
        });
    }
    updateIdleTimer();
}

void DownloadService::readClient(Client *client)
{
    if (client->closing)
        return;
    client->reader.append(client->socket->readAll());
    while (std::optional<QByteArray> line = client->reader.nextLine()) {
        QString problem;
        std::optional<ProtocolMessage> message = decodeMessage(*line, &problem);
        if (!message)
            return dropClient(client, problem);
        handle(client, *message);
        if (client->closing)
            return;
    }
    if (client->reader.overflowed())
        dropClient(client, QStringLiteral("message too long"));
}

void DownloadService::dropClient(Client *client, const QString &reason)
{
    qCWarning(lcFetch) << "refusing a client:" << reason;
    client->closing = true;
    client->socket->write(encodeMessage(Message::error, {{QStringLiteral("message"), reason}}));
    client->socket->flush();
    client->socket->disconnectFromServer();
}

void DownloadService::send(Client *client, const QByteArray &message)
{
    if (!client->closing)
        client->socket->write(message);
}

void DownloadService::broadcast(const QByteArray &message)
{
    for (Client *client : std::as_const(m_clients))
        send(client, message);
}

QByteArray DownloadService::taskList() const
{
    QJsonArray tasks;
    for (const TaskRecord &record : const_cast<TaskTable &>(m_table).records())
        tasks.append(record.info.toJson());
    return encodeMessage(Message::tasks, {{QStringLiteral("tasks"), tasks}});
}

void DownloadService::handle(Client *client, const ProtocolMessage &message)
{
    const QString &type = message.type;
    if (type == QLatin1String(Message::hello) || type == QLatin1String(Message::list)) {
        send(client, taskList());
        if (type == QLatin1String(Message::hello)) {
            // Finishes nobody has handled yet come right after the list.
            for (const TaskRecord &record : m_table.records()) {
                if (record.info.state == TaskState::Completed)
                    send(client,
                        encodeMessage(Message::finished, {{QStringLiteral("task"), record.info.toJson()}}));
            }
        }
        return;
    }
    if (type == QLatin1String(Message::create))
        return createTask(client, message.body);

    const QJsonValue idValue = message.body.value(QStringLiteral("id"));
    const bool knownType = type == QLatin1String(Message::resume) || type == QLatin1String(Message::suspend)
        || type == QLatin1String(Message::cancel) || type == QLatin1String(Message::acknowledge);
    if (!knownType)
        return dropClient(client, QStringLiteral("unknown message type \"%1\"").arg(type.left(40)));
    if (!idValue.isString())
        return dropClient(client, QStringLiteral("%1 without a task id").arg(type));
    TaskRecord *record = m_table.find(idValue.toString());
    if (!record)
        return; // a task that has gone: nothing to do, and no fault of the client
    if (type == QLatin1String(Message::resume))
        resumeTask(*record);
    else if (type == QLatin1String(Message::suspend))
        suspendTask(*record);
    else if (type == QLatin1String(Message::cancel))
        cancelTask(*record);
    else if (record->info.state == TaskState::Completed) {
        m_table.remove(idValue.toString());
        save();
    }
}

void DownloadService::createTask(Client *client, const QJsonObject &body)
{
    std::optional<TaskInfo> info = TaskInfo::fromJson(body.value(QStringLiteral("task")).toObject());
    if (!info)
        return dropClient(client, QStringLiteral("create without a valid task"));
    if (info->source.scheme() != QLatin1String("https") && info->source.scheme() != QLatin1String("http"))
        return dropClient(client, QStringLiteral("create with an address that is not http or https"));
    if (m_table.find(info->id))
        return send(client,
            encodeMessage(Message::task, {{QStringLiteral("task"), m_table.find(info->id)->info.toJson()}}));
    TaskRecord record;
    record.info = *info;
    record.info.state = TaskState::Suspended;
    record.info.bytesReceived = record.info.bytesExpected = 0;
    record.info.fractionCompleted = 0;
    record.info.location.clear();
    record.info.error.reset();
    record.folder
        = QDir(ServicePaths::packagesFolder(m_identifier))
              .filePath(QStringLiteral("Package-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    m_table.records().append(record);
    save();
    taskChanged(record);
}

void DownloadService::resumeTask(TaskRecord &record)
{
    if (record.info.state != TaskState::Suspended)
        return;
    record.info.state = TaskState::Running;
    save();
    startFetcher(record);
    taskChanged(record);
    updateIdleTimer();
}

void DownloadService::suspendTask(TaskRecord &record)
{
    if (record.info.state != TaskState::Running)
        return;
    record.info.state = TaskState::Suspended;
    save();
    if (PackageFetcher *fetcher = m_fetchers.value(record.info.id))
        fetcher->stop();
    taskChanged(record);
}

void DownloadService::cancelTask(TaskRecord &record)
{
    if (record.info.state == TaskState::Completed || record.info.state == TaskState::Canceling)
        return;
    record.info.state = TaskState::Canceling;
    save();
    taskChanged(record);
    if (PackageFetcher *fetcher = m_fetchers.value(record.info.id))
        fetcher->stop(); // finishCancel follows once it has let go of the files
    else
        finishCancel(record.info.id);
}

void DownloadService::finishCancel(const QString &id)
{
    TaskRecord *record = m_table.find(id);
    if (!record)
        return;
    // Only ever a folder we chose, inside our package folder.
    const QString packages = QDir(ServicePaths::packagesFolder(m_identifier)).absolutePath() + u'/';
    if (record->folder.startsWith(packages))
        QDir(record->folder).removeRecursively();
    completeTask(*record,
        DownloadError {QString::fromLatin1(ErrorDomain::download), Cancelled, QStringLiteral("cancelled")});
}

void DownloadService::startFetcher(TaskRecord &record)
{
    if (m_fetchers.value(record.info.id))
        return;
    FetchOptions options = m_options.fetch;
    options.peakBitRate = record.info.options.peakBitRate;
    auto *fetcher = new PackageFetcher(record.info.source, record.folder, options, this);
    const QString id = record.info.id;
    m_fetchers.insert(id, fetcher);
    connect(fetcher, &PackageFetcher::locationChosen, this, [this, id](const QString &path) {
        TaskRecord *r = m_table.find(id);
        if (!r || r->info.location == path)
            return;
        r->info.location = path;
        save();
        broadcast(
            encodeMessage(Message::location, {{QStringLiteral("id"), id}, {QStringLiteral("path"), path}}));
    });
    connect(fetcher, &PackageFetcher::progressChanged, this,
        [this, id](qint64 received, qint64 expected, double fraction) {
            TaskRecord *r = m_table.find(id);
            if (!r)
                return;
            r->info.bytesReceived = received;
            r->info.bytesExpected = expected;
            r->info.fractionCompleted = std::max(r->info.fractionCompleted, fraction);
            broadcast(encodeMessage(Message::progress,
                {{QStringLiteral("id"), id}, {QStringLiteral("received"), double(received)},
                    {QStringLiteral("expected"), double(expected)},
                    {QStringLiteral("fraction"), r->info.fractionCompleted}}));
        });
    connect(fetcher, &PackageFetcher::timeRangesLoaded, this,
        [this, id](const QList<TimeRange> &loaded, double expected) {
            QJsonArray ranges;
            for (const TimeRange &r : loaded)
                ranges.append(QJsonArray {r.start, r.duration});
            broadcast(encodeMessage(Message::timeRanges,
                {{QStringLiteral("id"), id}, {QStringLiteral("loaded"), ranges},
                    {QStringLiteral("expected"), expected}}));
        });
    connect(fetcher, &PackageFetcher::finished, this, [this, id, fetcher](const DownloadError &error) {
        m_fetchers.remove(id);
        fetcher->deleteLater();
        onFetchFinished(id, error);
    });
    connect(fetcher, &PackageFetcher::stopped, this, [this, id, fetcher] {
        m_fetchers.remove(id);
        fetcher->deleteLater();
        if (TaskRecord *r = m_table.find(id); r && r->info.state == TaskState::Canceling)
            finishCancel(id);
        else if (r && r->info.state == TaskState::Running)
            startFetcher(*r); // suspended and resumed again before the stop was through
        updateIdleTimer();
    });
    fetcher->start();
}

void DownloadService::onFetchFinished(const QString &id, const DownloadError &error)
{
    TaskRecord *record = m_table.find(id);
    if (!record)
        return;
    if (record->info.state == TaskState::Canceling)
        return finishCancel(id);
    if (error.isNull())
        record->info.fractionCompleted = 1.0;
    completeTask(*record, error.isNull() ? std::nullopt : std::optional<DownloadError>(error));
}

void DownloadService::completeTask(TaskRecord &record, std::optional<DownloadError> error)
{
    record.info.state = TaskState::Completed;
    record.info.error = std::move(error);
    save();
    // Kept in the table until a client acknowledges the finish, so it is never mistaken for a
    // lost task by a client that was away.
    broadcast(encodeMessage(Message::finished, {{QStringLiteral("task"), record.info.toJson()}}));
    updateIdleTimer();
}

void DownloadService::taskChanged(const TaskRecord &record)
{
    broadcast(encodeMessage(Message::task, {{QStringLiteral("task"), record.info.toJson()}}));
}

void DownloadService::save()
{
    m_table.save();
}

void DownloadService::updateIdleTimer()
{
    if (m_clients.isEmpty() && m_fetchers.isEmpty()) {
        if (!m_idleTimer.isActive())
            m_idleTimer.start(m_options.idleTimeout);
    } else {
        m_idleTimer.stop();
    }
}

} // namespace orvane::downloads
