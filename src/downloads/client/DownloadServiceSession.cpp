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
    m_info = info;
    setFraction(info.fractionCompleted);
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

void DownloadServiceTask::resume()
{
    if (m_session && m_info.state == TaskState::Suspended) {
        m_info.state = TaskState::Running;
        m_session->send(encodeMessage(Message::resume, {{QStringLiteral("id"), m_info.id}}));
    }
}

void DownloadServiceTask::suspend()
{
    if (m_session && m_info.state == TaskState::Running) {
        m_info.state = TaskState::Suspended;
        m_session->send(encodeMessage(Message::suspend, {{QStringLiteral("id"), m_info.id}}));
    }
}

void DownloadServiceTask::cancel()
{
    if (m_session && (m_info.state == TaskState::Running || m_info.state == TaskState::Suspended)) {
        m_info.state = TaskState::Canceling;
        m_session->send(encodeMessage(Message::cancel, {{QStringLiteral("id"), m_info.id}}));
    }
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
    if (m_socket)
        m_socket->disconnect(this);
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
    info.options.allMediaSelections = configuration.allMediaSelections;
    info.description = taskDescription;
    info.state = TaskState::Suspended;
    auto *task = new DownloadServiceTask(info, this);
    m_tasks.insert(info.id, task);
    m_unconfirmed.insert(info.id);
    if (m_ready)
        m_socket->write(encodeMessage(Message::create, {{QStringLiteral("task"), info.toJson()}}));
    return task;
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
    co_return co_await ListAwaiter {this, {}};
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
    m_reader = LineReader();
    // Tasks the service has not confirmed yet are (re)created first, so the list that answers the
    // greeting holds them; creating is idempotent on the service's side.
    for (const QString &id : std::as_const(m_unconfirmed)) {
        if (DownloadServiceTask *task = m_tasks.value(id)) {
            TaskInfo info = task->m_info;
            info.state = TaskState::Suspended;
            m_socket->write(encodeMessage(Message::create, {{QStringLiteral("task"), info.toJson()}}));
        }
    }
    m_socket->write(encodeMessage(Message::hello));
    m_ready = true;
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
    m_retryTimer.start(20);
}

void DownloadServiceSession::onConnectFailed()
{
    if (m_ready || m_socket->state() != QLocalSocket::UnconnectedState)
        return;
    ++m_failedAttempts;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now - m_lastServiceStart > serviceStartGraceMs) {
        m_lastServiceStart = now;
        startService();
    }
    m_retryTimer.start(std::min(maxRetryMs, 25 * m_failedAttempts));
}

void DownloadServiceSession::startService()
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
    if (!process.startDetached())
        qCWarning(lcSession) << "cannot start" << m_options.servicePath << process.errorString();
}

void DownloadServiceSession::readMessages()
{
    m_reader.append(m_socket->readAll());
    while (std::optional<QByteArray> line = m_reader.nextLine()) {
        QString problem;
        std::optional<ProtocolMessage> message = decodeMessage(*line, &problem);
        if (!message) {
            qCWarning(lcSession) << "unreadable message from the download service:" << problem;
            m_socket->abort(); // reconnects; the greeting brings a clean state
            return;
        }
        handle(*message);
        if (!m_ready)
            return;
    }
    if (m_reader.overflowed()) {
        qCWarning(lcSession) << "message from the download service too long";
        m_socket->abort();
    }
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
        handleTaskList(body.value(QStringLiteral("tasks")).toArray());
    } else if (type == QLatin1String(Message::task)) {
        if (std::optional<TaskInfo> info
            = TaskInfo::fromJson(body.value(QStringLiteral("task")).toObject())) {
            m_unconfirmed.remove(info->id);
            DownloadServiceTask *task = taskFor(*info);
            if (task->m_info.state != TaskState::Completed)
                task->update(*info);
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
            task->m_info.location = body.value(QStringLiteral("path")).toString();
            Q_EMIT willDownloadTo(task, task->m_info.location);
        } else if (type == QLatin1String(Message::progress)) {
            task->m_info.bytesReceived = qint64(body.value(QStringLiteral("received")).toDouble());
            task->m_info.bytesExpected = qint64(body.value(QStringLiteral("expected")).toDouble());
            task->setFraction(body.value(QStringLiteral("fraction")).toDouble());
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
    if (!finished.error)
        finished.fractionCompleted = 1.0;
    task->update(finished);
    if (!info.error && !info.location.isEmpty())
        Q_EMIT didFinishDownloadingTo(task, info.location);
    Q_EMIT didComplete(task, taskError(info.error));
}

void DownloadServiceSession::complete(DownloadServiceTask *task, const std::optional<DownloadError> &error)
{
    m_delivered.insert(task->taskIdentifier());
    TaskInfo info = task->m_info;
    info.state = TaskState::Completed;
    info.error = error;
    task->update(info);
    Q_EMIT didComplete(task, taskError(error));
}

} // namespace orvane::downloads
