#include "DownloadService.h"

#include "PackageManifest.h"
#include "PrivateRuntime.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QSet>
#include <QUuid>

#include <algorithm>

#include <unistd.h>

Q_DECLARE_LOGGING_CATEGORY(lcFetch)

namespace orvane::downloads {

namespace {

// What one client may have waiting to be sent. A task list of thousands of tasks is a few
// megabytes; a client that lets more pile up is not reading, and would make us hold everything
// we ever send it.
constexpr qint64 maxUnsentBytesPerClient = 16 * 1024 * 1024;

} // namespace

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
    , m_listener(encodeMessage(Message::error,
          {{QStringLiteral("message"),
              QStringLiteral("The download service has run out of file descriptors; try again shortly")}}))
    , m_table(ServicePaths::taskTablePath(m_identifier))
{
    m_idleTimer.setSingleShot(true);
    connect(&m_idleTimer, &QTimer::timeout, this, [this] {
        if (m_clients.isEmpty() && m_fetchers.isEmpty() && !holdsTasks())
            Q_EMIT idle();
    });
    connect(&m_listener, &LocalListener::connected, this, &DownloadService::acceptClient);
    m_holdTimer.setSingleShot(true);
    connect(&m_holdTimer, &QTimer::timeout, this, &DownloadService::releaseHeldTasks);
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
    if (socketPath.isEmpty()) {
        qCWarning(lcFetch) << "no private runtime folder for the service's socket";
        return StartResult::Failed;
    }
    // The lock decides which process serves this identifier; a lock left by a killed service is
    // recognised as stale (its process is gone) and taken over.
    m_lock = std::make_unique<QLockFile>(socketPath + QStringLiteral(".lock"));
    m_lock->setStaleLockTime(0);
    if (!m_lock->tryLock(0))
        return StartResult::AlreadyRunning;
    QString problem;
    if (!m_listener.listen(socketPath, &problem)) {
        qCWarning(lcFetch) << "cannot listen on" << socketPath << problem;
        return StartResult::Failed;
    }
    makePackageFolder(ServicePaths::packagesFolder(m_identifier));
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

void DownloadService::acceptClient(qintptr descriptor)
{
    // The socket's folder is the user's own, but the kernel's word on who connected is final.
    if (!peerIsThisUser(descriptor)) {
        qCWarning(lcFetch) << "refused a client of another user";
        ::close(int(descriptor));
        return;
    }
    auto *socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(int(descriptor));
        delete socket;
        return;
    }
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
    if (client->closing)
        return;
    if (client->socket->bytesToWrite() + message.size() > maxUnsentBytesPerClient) {
        qCWarning(lcFetch) << "dropping a client that does not read:" << client->socket->bytesToWrite()
                           << "bytes wait for it";
        client->closing = true;
        // Not now: this may run inside a loop over the clients.
        QMetaObject::invokeMethod(client->socket, &QLocalSocket::abort, Qt::QueuedConnection);
        return;
    }
    client->socket->write(message);
}

void DownloadService::broadcast(const QByteArray &message)
{
    for (Client *client : std::as_const(m_clients))
        send(client, message);
}

QList<QByteArray> DownloadService::taskList() const
{
    QList<QByteArray> messages;
    QJsonArray chunk;
    qsizetype chunkBytes = 0;
    for (const TaskRecord &record : const_cast<TaskTable &>(m_table).records()) {
        const QJsonObject task = record.info.toJson();
        const qsizetype size = QJsonDocument(task).toJson(QJsonDocument::Compact).size();
        if (!chunk.isEmpty() && chunkBytes + size > taskListChunkBytes) {
            messages << encodeMessage(
                Message::tasks, {{QStringLiteral("tasks"), chunk}, {QStringLiteral("more"), true}});
            chunk = QJsonArray();
            chunkBytes = 0;
        }
        chunk.append(task);
        chunkBytes += size;
    }
    messages << encodeMessage(Message::tasks, {{QStringLiteral("tasks"), chunk}});
    return messages;
}

void DownloadService::handle(Client *client, const ProtocolMessage &message)
{
    const QString &type = message.type;
    if (type == QLatin1String(Message::hello) || type == QLatin1String(Message::list)) {
        for (const QByteArray &part : taskList())
            send(client, part);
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
    if (type == QLatin1String(Message::repair))
        return createRepair(client, message.body);
    if (type == QLatin1String(Message::keep)) {
        if (!message.body.value(QStringLiteral("paths")).isArray())
            return dropClient(client, QStringLiteral("keep without paths"));
        return keepOnly(message.body.value(QStringLiteral("paths")).toArray());
    }

    const QJsonValue idValue = message.body.value(QStringLiteral("id"));
    const bool knownType = type == QLatin1String(Message::resume) || type == QLatin1String(Message::suspend)
        || type == QLatin1String(Message::cancel) || type == QLatin1String(Message::acknowledge);
    if (!knownType)
        return dropClient(client, QStringLiteral("unknown message type \"%1\"").arg(type.left(40)));
    if (!idValue.isString())
        return dropClient(client, QStringLiteral("%1 without a task id").arg(type));
    const QString id = idValue.toString();
    TaskRecord *record = m_table.find(id);
    if (!record)
        return; // a task that has gone: nothing to do, and no fault of the client
    if (type == QLatin1String(Message::acknowledge)) {
        if (record->info.state == TaskState::Completed) {
            m_table.remove(id);
            save();
        }
        return;
    }
    const QByteArray before = stateOf(*record);
    if (type == QLatin1String(Message::resume))
        resumeTask(*record);
    else if (type == QLatin1String(Message::suspend))
        suspendTask(*record);
    else
        cancelTask(*record);
    // A command that changed nothing (sent again after a reconnection, or crossing a change the
    // service made) is still answered, so the client learns the state from us.
    record = m_table.find(id);
    if (record && stateOf(*record) == before)
        send(client, before);
}

QByteArray DownloadService::stateOf(const TaskRecord &record) const
{
    return encodeMessage(record.info.state == TaskState::Completed ? Message::finished : Message::task,
        {{QStringLiteral("task"), record.info.toJson()}});
}

// The task a "create" or "repair" describes, as a new suspended task; no value when the client
// is refused or already has it (then it was answered).
std::optional<TaskRecord> DownloadService::newRecord(Client *client, const QJsonObject &body)
{
    std::optional<TaskInfo> info = TaskInfo::fromJson(body.value(QStringLiteral("task")).toObject());
    if (!info) {
        dropClient(client, QStringLiteral("a new task without a valid task"));
        return std::nullopt;
    }
    if (info->source.scheme() != QLatin1String("https") && info->source.scheme() != QLatin1String("http")) {
        dropClient(client, QStringLiteral("a new task with an address that is not http or https"));
        return std::nullopt;
    }
    if (const TaskRecord *existing = m_table.find(info->id)) {
        send(client, stateOf(*existing));
        return std::nullopt;
    }
    TaskRecord record;
    record.info = *info;
    record.info.state = TaskState::Suspended;
    record.info.bytesReceived = record.info.bytesExpected = 0;
    record.info.fractionCompleted = 0;
    record.info.location.clear();
    record.info.error.reset();
    record.info.waiting = {};
    // Like the platform's session: transient failures are waited out for a week at most.
    if (!record.info.options.deadline)
        record.info.options.deadline = QDateTime::currentDateTimeUtc().addDays(7);
    return record;
}

void DownloadService::createTask(Client *client, const QJsonObject &body)
{
    std::optional<TaskRecord> record = newRecord(client, body);
    if (!record)
        return;
    const QString resumeFrom = body.value(QStringLiteral("resumeFrom")).toString();
    const std::optional<QString> takenUp
        = resumeFrom.isEmpty() ? std::nullopt : takeUpPackage(resumeFrom, record->info);
    record->folder = takenUp
        ? *takenUp
        : QDir(ServicePaths::packagesFolder(m_identifier))
              .filePath(QStringLiteral("Package-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    m_table.records().append(*record);
    save();
    taskChanged(*record);
}

void DownloadService::createRepair(Client *client, const QJsonObject &body)
{
    if (!body.value(QStringLiteral("package")).isString() || !body.value(QStringLiteral("files")).isArray())
        return dropClient(client, QStringLiteral("repair without a package and its files"));
    QStringList files;
    for (const QJsonValue &file : body.value(QStringLiteral("files")).toArray()) {
        if (!file.isString())
            return dropClient(client, QStringLiteral("repair with files that are not paths"));
        files.append(file.toString());
    }
    std::optional<TaskRecord> record = newRecord(client, body);
    if (!record)
        return;
    const QString package = body.value(QStringLiteral("package")).toString();
    const std::optional<QString> problem = repairProblem(package, record->info.source, files);
    // Never a folder the client names, unless it is one of ours; a refused repair still ends
    // like a download, so the client hears why.
    record->folder = problem
        ? QDir(ServicePaths::packagesFolder(m_identifier))
              .filePath(QStringLiteral("Package-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
        : QFileInfo(package).canonicalFilePath();
    record->repair = files;
    m_table.records().append(*record);
    save();
    taskChanged(*record);
    if (problem) {
        qCWarning(lcFetch) << "cannot repair" << package << ":" << *problem;
        completeTask(m_table.records().last(),
            DownloadError {QString::fromLatin1(ErrorDomain::download), PackageFolderUnusable, *problem});
    }
}

std::optional<QString> DownloadService::repairProblem(
    const QString &package, const QUrl &source, const QStringList &files) const
{
    if (!isOwnPackageFolder(package))
        return QStringLiteral("the package to repair is not one of this service's");
    if (isFolderOfLiveTask(QFileInfo(package).canonicalFilePath()))
        return QStringLiteral("the package to repair is being downloaded");
    QFile file(QDir(package).filePath(QString::fromLatin1(PackageManifest::fileName)));
    const std::optional<PackageManifest> manifest
        = file.open(QIODevice::ReadOnly) ? PackageManifest::fromJson(file.readAll()) : std::nullopt;
    if (!manifest || !manifest->complete || manifest->source != source)
        return QStringLiteral("the package to repair is not a complete package of this address");
    QSet<QString> known;
    for (const PackageFile &f : manifest->files)
        known.insert(f.path);
    for (const QString &path : files) {
        if (!known.contains(path))
            return QStringLiteral("the package to repair has no file %1").arg(path.left(200));
    }
    return std::nullopt;
}

// A retried download goes on in the package its failed run left: only a folder of ours that no live
// task uses, holding an unfinished package of the same address and the same variant choice. Any
// other package named here is one the viewer gave up on, and is removed.
std::optional<QString> DownloadService::takeUpPackage(const QString &path, const TaskInfo &info)
{
    if (!isOwnPackageFolder(path))
        return std::nullopt;
    const QString folder = QFileInfo(path).canonicalFilePath();
    if (isFolderOfLiveTask(folder))
        return std::nullopt;
    const std::optional<PackageManifest> manifest = loadManifest(folder);
    if (manifest && !manifest->complete && manifest->source == info.source
        && manifest->requestedPeakBitRate == info.options.peakBitRate)
        return folder;
    qCInfo(lcFetch) << "the earlier package does not fit the retried download; starting afresh";
    QDir(folder).removeRecursively();
    return std::nullopt;
}

bool DownloadService::isOwnPackageFolder(const QString &folder) const
{
    const QFileInfo info(folder);
    if (folder.isEmpty() || info.isSymLink() || !info.isDir())
        return false;
    // The folder itself resolved, not its parent as written: "Packages/." and
    // "Packages/Package-x/.." name the package folder itself, whose parent as written is ours.
    const QString packages = QFileInfo(ServicePaths::packagesFolder(m_identifier)).canonicalFilePath();
    const QString canonical = info.canonicalFilePath();
    return !packages.isEmpty() && !canonical.isEmpty() && canonical != packages
        && QFileInfo(canonical).path() == packages;
}

bool DownloadService::isFolderOfLiveTask(const QString &canonicalFolder) const
{
    for (const TaskRecord &record : const_cast<TaskTable &>(m_table).records()) {
        if (record.info.state != TaskState::Completed
            && QFileInfo(record.folder).canonicalFilePath() == canonicalFolder)
            return true;
    }
    return false;
}

// Every package folder that neither a task of ours nor a record of the app names is left over
// from a download nobody will come back to (cancelled or deleted while we were away, or lost with
// its record), and would otherwise stay on disk for good.
void DownloadService::keepOnly(const QJsonArray &paths)
{
    QSet<QString> kept;
    for (const QJsonValue &path : paths) {
        const QString canonical = QFileInfo(path.toString()).canonicalFilePath();
        if (!canonical.isEmpty())
            kept.insert(canonical);
    }
    for (const TaskRecord &record : m_table.records()) {
        const QString canonical = QFileInfo(record.folder).canonicalFilePath();
        if (!canonical.isEmpty())
            kept.insert(canonical);
    }
    const QFileInfoList entries = QDir(ServicePaths::packagesFolder(m_identifier))
                                      .entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QFileInfo &entry : entries) {
        if (!entry.fileName().startsWith(QLatin1String("Package-")) || !isOwnPackageFolder(entry.filePath())
            || kept.contains(entry.canonicalFilePath()))
            continue;
        qCInfo(lcFetch) << "removing a package no download names:" << entry.fileName();
        QDir(entry.filePath()).removeRecursively();
    }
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
    updateIdleTimer(); // a held task no longer keeps us
}

void DownloadService::cancelTask(TaskRecord &record)
{
    if (record.info.state == TaskState::Completed && !record.info.error) {
        // Finished just before the cancel reached us: the viewer still does not want it.
        return finishCancel(record.info.id);
    }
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
    if (isOwnPackageFolder(record->folder))
        QDir(record->folder).removeRecursively();
    completeTask(*record,
        DownloadError {QString::fromLatin1(ErrorDomain::download), Cancelled, QStringLiteral("cancelled")});
}

bool DownloadService::isHeld(const TaskRecord &record, const QDateTime &now)
{
    return record.info.state == TaskState::Running && record.info.options.notBefore
        && *record.info.options.notBefore > now;
}

bool DownloadService::holdsTasks() const
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const TaskRecord &record : const_cast<TaskTable &>(m_table).records()) {
        if (isHeld(record, now))
            return true;
    }
    return false;
}

void DownloadService::armHoldTimer()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::optional<qint64> soonest;
    for (const TaskRecord &record : m_table.records()) {
        if (isHeld(record, now)) {
            const qint64 ms = now.msecsTo(*record.info.options.notBefore);
            soonest = soonest ? std::min(*soonest, ms) : ms;
        }
    }
    if (!soonest) {
        m_holdTimer.stop();
        return;
    }
    // Looked at again at least once a minute: a timer does not count the time the machine slept,
    // nor a change of the clock, and a held download must not start hours late after either.
    constexpr qint64 lookAgainMs = 60000;
    m_holdTimer.start(int(std::clamp<qint64>(*soonest + 1, 1, lookAgainMs)));
}

void DownloadService::releaseHeldTasks()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QStringList due;
    for (const TaskRecord &record : m_table.records()) {
        if (record.info.state == TaskState::Running && !isHeld(record, now)
            && !m_fetchers.value(record.info.id))
            due << record.info.id;
    }
    for (const QString &id : std::as_const(due)) {
        if (TaskRecord *record = m_table.find(id)) {
            qCInfo(lcFetch) << "starting a held download";
            startFetcher(*record);
        }
    }
    armHoldTimer();
    updateIdleTimer();
}

void DownloadService::startFetcher(TaskRecord &record)
{
    if (m_fetchers.value(record.info.id))
        return;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (isHeld(record, now)) {
        armHoldTimer();
        return;
    }
    // A held download starts with the checks a download by hand gets: not once the window it was
    // held for has closed (the machine was off meanwhile). Free space is the fetcher's to watch,
    // as for every download: it waits with "disk full" and goes on once there is room.
    if (record.info.options.notBefore && record.info.options.deadline
        && *record.info.options.deadline <= now) {
        qCInfo(lcFetch) << "a held download's viewing window ended before it could start";
        return completeTask(record,
            DownloadError {QString::fromLatin1(ErrorDomain::download), WindowEnded,
                QStringLiteral("The viewing window ended before the download could start")});
    }
    FetchOptions options = m_options.fetch;
    options.peakBitRate = record.info.options.peakBitRate;
    options.height = record.info.options.height;
    options.allMediaSelections = record.info.options.allMediaSelections;
    options.repair = record.repair;
    if (record.info.options.deadline)
        options.deadline = record.info.options.deadline;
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
    connect(fetcher, &PackageFetcher::waitingChanged, this, [this, id](const TaskWaiting &waiting) {
        TaskRecord *r = m_table.find(id);
        if (!r || r->info.waiting == waiting)
            return;
        r->info.waiting = waiting;
        broadcast(encodeMessage(
            Message::waiting, {{QStringLiteral("id"), id}, {QStringLiteral("waiting"), waiting.toJson()}}));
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
    record.info.waiting = {};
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
    if (m_clients.isEmpty() && m_fetchers.isEmpty() && !holdsTasks()) {
        if (!m_idleTimer.isActive())
            m_idleTimer.start(m_options.idleTimeout);
    } else {
        m_idleTimer.stop();
    }
}

} // namespace orvane::downloads
