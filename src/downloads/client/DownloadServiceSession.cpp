#include "DownloadServiceSession.h"

#include "PackageManifest.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QProcess>
#include <QUuid>

Q_LOGGING_CATEGORY(lcSession, "orvane.downloads.session")

namespace orvane::downloads {

namespace {
constexpr int maxRetryMs = 1000;
// A connection the service closes sooner than this (a refusal: out of descriptors, shutting
// down) makes the next attempt wait longer, so a refusing service is not asked 50 times a second.
constexpr qint64 quickDropMs = 1000;
// A service we started gets this long to come up before we start another.
constexpr qint64 serviceStartGraceMs = 3000;

std::optional<DownloadTaskError> taskError(const std::optional<DownloadError> &error)
{
    if (!error)
        return std::nullopt;
    return DownloadTaskError {error->domain, error->code, error->description};
}
} // namespace

DownloadServiceTask::DownloadServiceTask(TaskInfo info, DownloadServiceSession *session)
    : DownloadTask(session)
    , m_info(std::move(info))
    , m_session(session)
    , m_fraction(std::clamp(m_info.fractionCompleted, 0.0, 1.0))
{
}

std::optional<DownloadTaskError> DownloadServiceTask::error() const
{
    return taskError(m_info.error);
}

void DownloadServiceTask::update(const TaskInfo &info)
{
    // The service's word is the state, except while it has not yet answered a command of ours:
    // a report sent before the command reached it would otherwise undo what the viewer just did.
    if (m_wanted && (info.state == *m_wanted || info.state == TaskState::Completed))
        m_wanted.reset();
    const TaskState shown = m_wanted ? m_info.state : info.state;
    const TaskState before = m_info.state;
    const QString location = info.location.isEmpty() ? m_info.location : info.location;
    const TaskWaiting waiting = m_info.waiting;
    m_info = info;
    m_info.state = shown;
    m_info.location = location;
    m_info.waiting = waiting;
    setFraction(info.fractionCompleted);
    setWaiting(info.waiting);
    if (shown != before)
        Q_EMIT stateChanged();
}

DownloadWaiting DownloadServiceTask::waiting() const
{
    return {DownloadWaiting::Reason(int(m_info.waiting.reason)), m_info.waiting.nextAttempt,
        m_info.waiting.bytesNeeded};
}

void DownloadServiceTask::setWaiting(const TaskWaiting &waiting)
{
    if (m_info.waiting == waiting)
        return;
    m_info.waiting = waiting;
    Q_EMIT waitingChanged();
}

void DownloadServiceTask::setFraction(double fraction)
{
    fraction = std::clamp(fraction, 0.0, 1.0);
    m_info.fractionCompleted = std::max(m_info.fractionCompleted, fraction);
    if (fraction <= m_fraction)
        return;
    m_fraction = fraction;
    Q_EMIT fractionCompletedChanged(m_fraction);
}

// Commands are always sent, whatever this mirror believes: the service does nothing twice, and
// its answer corrects the mirror.
void DownloadServiceTask::resume()
{
    command(TaskState::Running);
}

void DownloadServiceTask::suspend()
{
    command(TaskState::Suspended);
}

void DownloadServiceTask::cancel()
{
    m_cancelRequested = true;
    command(TaskState::Canceling);
}

void DownloadServiceTask::command(TaskState wanted)
{
    if (!m_session || m_info.state == TaskState::Completed)
        return;
    if (m_cancelRequested)
        wanted = TaskState::Canceling; // nothing takes a cancelled task back
    m_wanted = wanted;
    const bool changed = m_info.state != wanted;
    m_info.state = wanted;
    m_session->sendCommand(this);
    if (changed)
        Q_EMIT stateChanged();
}

DownloadServiceSession::DownloadServiceSession(QString identifier, QObject *parent)
    : DownloadServiceSession(std::move(identifier), Options {}, parent)
{
}

DownloadServiceSession::DownloadServiceSession(QString identifier, Options options, QObject *parent)
    : BackgroundDownloadSession(parent)
    , m_identifier(std::move(identifier))
    , m_options(std::move(options))
{
    if (m_options.servicePath.isEmpty())
        m_options.servicePath = qEnvironmentVariable("ORVANE_DOWNLOADD");
    if (m_options.servicePath.isEmpty())
        m_options.servicePath
            = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("orvane-downloadd"));
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &DownloadServiceSession::connectToService);
    m_startDeadline.setSingleShot(true);
    m_startDeadline.setInterval(m_options.startTimeout);
    connect(&m_startDeadline, &QTimer::timeout, this, &DownloadServiceSession::giveUp);
    if (!ServicePaths::isValidSessionIdentifier(m_identifier)) {
        qCWarning(lcSession) << "not a usable session identifier:" << m_identifier;
        return;
    }
    m_socket = new QLocalSocket(this);
    connect(m_socket, &QLocalSocket::connected, this, &DownloadServiceSession::onConnected);
    connect(m_socket, &QLocalSocket::disconnected, this, &DownloadServiceSession::onDisconnected);
    // A failed connection reports its error before the socket settles: look again once it has.
    connect(m_socket, &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError) {
        if (!m_ready)
            QMetaObject::invokeMethod(this, &DownloadServiceSession::onConnectFailed, Qt::QueuedConnection);
    });
    connect(m_socket, &QLocalSocket::readyRead, this, &DownloadServiceSession::readMessages);
    connectToService();
}

DownloadServiceSession::~DownloadServiceSession()
{
    if (!m_socket)
        return;
    m_socket->disconnect(this);
    // A command given just before the app quits still reaches the service.
    if (m_ready && m_socket->bytesToWrite() > 0) {
        m_socket->flush();
        m_socket->waitForBytesWritten(1000);
    }
}

QString DownloadServiceSession::packageFolder() const
{
    return ServicePaths::packagesFolder(m_identifier);
}

std::optional<QString> DownloadServiceSession::findPackage(const QUrl &downloadedFrom) const
{
    return orvane::downloads::findPackage(m_identifier, downloadedFrom);
}

DownloadTask *DownloadServiceSession::makeAssetDownloadTask(
    const DownloadConfiguration &configuration, const QString &taskDescription)
{
    TaskInfo info;
    info.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    info.source = configuration.assetURL;
    info.title = configuration.title;
    if (configuration.peakBitRate)
        info.options.peakBitRate = qint64(*configuration.peakBitRate);
    info.options.height = configuration.height;
    info.options.deadline = configuration.deadline;
    info.options.notBefore = configuration.notBefore;
    info.options.allMediaSelections = configuration.allMediaSelections;
    info.description = taskDescription;
    info.state = TaskState::Suspended;
    auto *task = new DownloadServiceTask(info, this);
    task->m_resumeFrom = configuration.resumeFrom.value_or(QString());
    task->m_repair = configuration.repair;
    m_tasks.insert(info.id, task);
    m_unconfirmed.insert(info.id);
    if (m_ready) {
        createInService(task);
    } else if (!m_serviceProblem.isEmpty()) {
        // It could not start before; this download gives it another chance, and its own time.
        m_serviceProblem.clear();
        m_startProblem.clear();
        m_lastServiceStart = 0;
        m_startDeadline.start();
        connectToService();
    }
    return task;
}

void DownloadServiceSession::createInService(DownloadServiceTask *task)
{
    TaskInfo info = task->m_info;
    info.state = TaskState::Suspended;
    QJsonObject body {{QStringLiteral("task"), info.toJson()}};
    if (task->m_repair) {
        body.insert(QStringLiteral("package"), task->m_repair->package);
        body.insert(QStringLiteral("files"), QJsonArray::fromStringList(task->m_repair->files));
        m_socket->write(encodeMessage(Message::repair, body));
        return;
    }
    if (!task->m_resumeFrom.isEmpty())
        body.insert(QStringLiteral("resumeFrom"), task->m_resumeFrom);
    m_socket->write(encodeMessage(Message::create, body));
}

void DownloadServiceSession::sendCommand(DownloadServiceTask *task)
{
    // Not queued while disconnected: what the task still wants is sent after the next greeting.
    if (!m_ready || !task->m_wanted)
        return;
    const char *type = *task->m_wanted == TaskState::Running ? Message::resume
        : *task->m_wanted == TaskState::Suspended            ? Message::suspend
                                                             : Message::cancel;
    m_socket->write(encodeMessage(type, {{QStringLiteral("id"), task->m_info.id}}));
}

void DownloadServiceSession::keepPackages(const QStringList &paths)
{
    send(encodeMessage(Message::keep, {{QStringLiteral("paths"), QJsonArray::fromStringList(paths)}}));
}

void DownloadServiceSession::reportLocation(DownloadServiceTask *task, const QString &location)
{
    if (location.isEmpty() || location == task->m_reportedLocation || task->m_cancelRequested)
        return;
    task->m_reportedLocation = location;
    task->m_info.location = location;
    Q_EMIT willDownloadTo(task, location);
}

// Resumed right where the list is handled, before the finishes that follow it, so the caller
// has adopted its tasks when their reports arrive. (Awaiting the signal would resume later, on a
// queued call, and a second list in between would reach a finished awaiter.)
struct DownloadServiceSession::ListAwaiter
{
    DownloadServiceSession *session;
    QList<DownloadTask *> result;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) { session->m_listWaiters.append({handle, &result}); }
    QList<DownloadTask *> await_resume() { return std::move(result); }
};

QCoro::Task<QList<DownloadTask *>> DownloadServiceSession::allTasks()
{
    if (m_ready)
        m_socket->write(encodeMessage(Message::list));
    // Otherwise the greeting after the next connection brings the list.
    // A named awaiter: g++ 12 destroys one built inside the co_await expression twice.
    ListAwaiter awaiter {this, {}};
    co_return co_await awaiter;
}

void DownloadServiceSession::send(const QByteArray &message)
{
    if (m_ready && m_socket)
        m_socket->write(message);
    else
        m_queue.append(message);
}

void DownloadServiceSession::connectToService()
{
    if (!m_socket || m_socket->state() != QLocalSocket::UnconnectedState)
        return;
    m_socket->connectToServer(ServicePaths::socketPath(m_identifier));
}

void DownloadServiceSession::onConnected()
{
    m_failedAttempts = 0;
    m_connectedFor.start();
    m_startDeadline.stop();
    m_startProblem.clear();
    m_serviceProblem.clear();
    m_reader = LineReader(LineReader::Overlong::Skip);
    m_listSoFar = QJsonArray();
    m_ready = true;
    // Tasks the service has not confirmed yet are (re)created first, and commands it has not
    // answered are given again, so the list that answers the greeting holds them; both are
    // idempotent on the service's side.
    for (const QString &id : std::as_const(m_unconfirmed)) {
        if (DownloadServiceTask *task = m_tasks.value(id))
            createInService(task);
    }
    for (DownloadServiceTask *task : std::as_const(m_tasks))
        sendCommand(task);
    m_socket->write(encodeMessage(Message::hello));
    const QList<QByteArray> queued = std::exchange(m_queue, {});
    for (const QByteArray &message : queued)
        m_socket->write(message);
    Q_EMIT connectedChanged(true);
}

void DownloadServiceSession::onDisconnected()
{
    if (std::exchange(m_ready, false)) {
        qCInfo(lcSession) << "the download service went away; reconnecting";
        Q_EMIT connectedChanged(false);
    }
    watchForStart();
    if (m_connectedFor.isValid() && m_connectedFor.elapsed() < quickDropMs)
        m_quickDrops = std::min(m_quickDrops + 1, 6);
    else
        m_quickDrops = 0;
    m_connectedFor.invalidate();
    // 20 ms after a service that was serving us went away; 40 ms doubling to 1 s while it refuses.
    m_retryTimer.start(std::min(maxRetryMs, 20 << m_quickDrops));
}

void DownloadServiceSession::onConnectFailed()
{
    if (m_ready || m_socket->state() != QLocalSocket::UnconnectedState)
        return;
    ++m_failedAttempts;
    watchForStart();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now - m_lastServiceStart > serviceStartGraceMs) {
        m_lastServiceStart = now;
        if (!startService())
            giveUp();
    }
    m_retryTimer.start(std::min(maxRetryMs, 25 * m_failedAttempts));
}

void DownloadServiceSession::watchForStart()
{
    if (m_serviceProblem.isEmpty() && !m_startDeadline.isActive())
        m_startDeadline.start();
}

// Downloads that wait for the service to take them fail with the reason; the tasks it already
// has stay as they are, and are taken up again whenever it comes (the session keeps trying).
void DownloadServiceSession::giveUp()
{
    m_startDeadline.stop();
    if (m_ready)
        return;
    const QString reason = !m_startProblem.isEmpty()
        ? m_startProblem
        : QStringLiteral("it did not answer within %1 seconds")
              .arg(double(m_options.startTimeout.count()) / 1000.0);
    const QString problem = QStringLiteral("The download service could not start: ") + reason;
    if (m_serviceProblem != problem)
        qCWarning(lcSession).noquote() << problem;
    m_serviceProblem = problem;
    const QSet<QString> waiting = std::exchange(m_unconfirmed, {});
    for (const QString &id : waiting) {
        if (DownloadServiceTask *task = m_tasks.value(id))
            complete(task,
                DownloadError {QString::fromLatin1(ErrorDomain::download), ServiceUnavailable, problem});
    }
}

bool DownloadServiceSession::startService()
{
    QProcess process;
    process.setProgram(m_options.servicePath);
    process.setArguments({QStringLiteral("serve"), QStringLiteral("--session"), m_identifier});
    // Detached with null streams: the service outlives us and must not hold our output open.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    const QString log = qEnvironmentVariable("ORVANE_DOWNLOADD_LOG");
    if (log.isEmpty())
        process.setStandardErrorFile(QProcess::nullDevice());
    else
        process.setStandardErrorFile(log, QIODevice::Append);
    if (!process.startDetached()) {
        qCWarning(lcSession) << "cannot start" << m_options.servicePath << process.errorString();
        m_startProblem = process.errorString();
        return false;
    }
    return true;
}

void DownloadServiceSession::readMessages()
{
    // A message we cannot take is skipped: reconnecting would bring the same message back, for
    // ever, and lock the app out of every other download.
    const int skippedBefore = m_reader.skippedLines();
    m_reader.append(m_socket->readAll());
    while (std::optional<QByteArray> line = m_reader.nextLine()) {
        QString problem;
        std::optional<ProtocolMessage> message = decodeMessage(*line, &problem);
        if (!message) {
            qCWarning(lcSession) << "skipping an unreadable message from the download service:" << problem;
            continue;
        }
        handle(*message);
        if (!m_ready)
            return;
    }
    if (m_reader.skippedLines() != skippedBefore)
        qCWarning(lcSession) << "skipping a message from the download service that is too long";
}

DownloadServiceTask *DownloadServiceSession::taskFor(const TaskInfo &info)
{
    DownloadServiceTask *task = m_tasks.value(info.id);
    if (!task) {
        task = new DownloadServiceTask(info, this);
        m_tasks.insert(info.id, task);
    }
    return task;
}

void DownloadServiceSession::handle(const ProtocolMessage &message)
{
    const QJsonObject &body = message.body;
    const QString &type = message.type;
    if (type == QLatin1String(Message::tasks)) {
        for (const QJsonValue &task : body.value(QStringLiteral("tasks")).toArray())
            m_listSoFar.append(task);
        if (body.value(QStringLiteral("more")).toBool())
            return;
        handleTaskList(std::exchange(m_listSoFar, QJsonArray()));
    } else if (type == QLatin1String(Message::task)) {
        if (std::optional<TaskInfo> info
            = TaskInfo::fromJson(body.value(QStringLiteral("task")).toObject())) {
            m_unconfirmed.remove(info->id);
            DownloadServiceTask *task = taskFor(*info);
            if (task->m_info.state != TaskState::Completed)
                task->update(*info);
            reportLocation(task, info->location);
        }
    } else if (type == QLatin1String(Message::finished)) {
        if (std::optional<TaskInfo> info = TaskInfo::fromJson(body.value(QStringLiteral("task")).toObject()))
            handleFinished(*info);
    } else if (type == QLatin1String(Message::error)) {
        qCWarning(lcSession) << "the download service refused a message:"
                             << body.value(QStringLiteral("message")).toString();
    } else {
        DownloadServiceTask *task = m_tasks.value(body.value(QStringLiteral("id")).toString());
        if (!task || task->m_info.state == TaskState::Completed)
            return;
        if (type == QLatin1String(Message::location)) {
            reportLocation(task, body.value(QStringLiteral("path")).toString());
        } else if (type == QLatin1String(Message::progress)) {
            task->m_info.bytesReceived = qint64(body.value(QStringLiteral("received")).toDouble());
            task->m_info.bytesExpected = qint64(body.value(QStringLiteral("expected")).toDouble());
            task->setFraction(body.value(QStringLiteral("fraction")).toDouble());
        } else if (type == QLatin1String(Message::waiting)) {
            task->setWaiting(TaskWaiting::fromJson(body.value(QStringLiteral("waiting")).toObject()));
        } else if (type == QLatin1String(Message::timeRanges)) {
            double loaded = 0;
            for (const QJsonValue &v : body.value(QStringLiteral("loaded")).toArray())
                loaded += v.toArray().at(1).toDouble();
            Q_EMIT didLoadTimeRanges(task, loaded, body.value(QStringLiteral("expected")).toDouble());
        }
    }
}

void DownloadServiceSession::handleTaskList(const QJsonArray &array)
{
    QList<DownloadTask *> listed;
    QSet<QString> ids;
    for (const QJsonValue &value : array) {
        std::optional<TaskInfo> info = TaskInfo::fromJson(value.toObject());
        if (!info)
            continue;
        m_unconfirmed.remove(info->id);
        DownloadServiceTask *task = taskFor(*info);
        if (task->m_info.state != TaskState::Completed)
            task->update(*info);
        listed.append(task);
        ids.insert(info->id);
    }
    Q_EMIT tasksReceived(listed);
    const auto waiters = std::exchange(m_listWaiters, {});
    for (const auto &[handle, result] : waiters) {
        *result = listed;
        handle.resume();
    }
    // Every package the service knows of reaches its record, also of a task that failed while
    // nobody listened: the app can then take it up again or remove it.
    for (DownloadTask *task : std::as_const(listed)) {
        auto *own = static_cast<DownloadServiceTask *>(task);
        reportLocation(own, own->m_info.location);
    }
    // A task this session knew as live that the service no longer has was lost with it.
    const QList<DownloadServiceTask *> known = m_tasks.values();
    for (DownloadServiceTask *task : known) {
        if (!ids.contains(task->taskIdentifier()) && task->m_info.state != TaskState::Completed
            && !m_unconfirmed.contains(task->taskIdentifier()))
            complete(task,
                DownloadError {QString::fromLatin1(ErrorDomain::download), Interrupted,
                    QStringLiteral("the download service no longer has this download")});
    }
}

void DownloadServiceSession::handleFinished(const TaskInfo &info)
{
    m_unconfirmed.remove(info.id);
    DownloadServiceTask *task = taskFor(info);
    const bool firstReport = !m_delivered.contains(info.id);
    m_delivered.insert(info.id);
    send(encodeMessage(Message::acknowledge, {{QStringLiteral("id"), info.id}}));
    if (!firstReport)
        return;
    TaskInfo finished = info;
    // Whatever else crossed it, a download the app cancelled ends as cancelled: its package is
    // the service's to remove, and no record waits for it.
    if (task->m_cancelRequested && !(info.error && info.error->code == Cancelled))
        finished.error = DownloadError {
            QString::fromLatin1(ErrorDomain::download), Cancelled, QStringLiteral("cancelled")};
    if (!finished.error)
        finished.fractionCompleted = 1.0;
    task->update(finished);
    if (!finished.error && !info.location.isEmpty())
        Q_EMIT didFinishDownloadingTo(task, info.location);
    else if (finished.error && !task->m_cancelRequested)
        reportLocation(task, info.location);
    Q_EMIT didComplete(task, taskError(finished.error));
}

void DownloadServiceSession::complete(DownloadServiceTask *task, std::optional<DownloadError> error)
{
    if (task->m_cancelRequested)
        error = DownloadError {
            QString::fromLatin1(ErrorDomain::download), Cancelled, QStringLiteral("cancelled")};
    m_delivered.insert(task->taskIdentifier());
    TaskInfo info = task->m_info;
    info.state = TaskState::Completed;
    info.error = error;
    task->update(info);
    Q_EMIT didComplete(task, taskError(error));
}

} // namespace orvane::downloads
