/*
 * Keeps the app's mirror of the download service's tasks over a local socket named after the
 * session identifier, and reports their changes to the delegate. A failed connect starts the
 * service process, at most once per three-second grace, and retries on a timer that grows by 25 ms
 * per failure up to 1 s. A dropped connection retries after 20 ms. Each connection re-creates
 * unconfirmed tasks, greets, then flushes messages queued while away, and m_ready decides whether
 * send writes or queues. Incoming lines are decoded and dispatched by type in handle, which
 * updates the AssetDownloadTask objects held in m_tasks.
 */
#include "BackgroundDownloadSession.h"

#include "PackageManifest.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QProcess>
#include <QUuid>

Q_LOGGING_CATEGORY(lcSession, "orvane.downloads.session")

namespace orvane::downloads {

namespace {
// Caps the connect-retry delay; at 25 ms per consecutive failure the cap is reached at the 40th
// failure.
constexpr int maxRetryMs = 1000;
// A service we started gets this long to come up before we start another.
constexpr qint64 serviceStartGraceMs = 3000;
} // namespace

BackgroundDownloadSession::BackgroundDownloadSession(QString identifier, BackgroundDownloadSessionDelegate *delegate,
                                                     QObject *parent)
    : BackgroundDownloadSession(std::move(identifier), delegate, Options{}, parent)
{
}

BackgroundDownloadSession::BackgroundDownloadSession(QString identifier, BackgroundDownloadSessionDelegate *delegate,
                                                     Options options, QObject *parent)
    : QObject(parent)
    , m_identifier(std::move(identifier))
    , m_delegate(delegate)
    , m_options(std::move(options))
{
    if (m_options.servicePath.isEmpty())
        m_options.servicePath = qEnvironmentVariable("ORVANE_DOWNLOADD");
    if (m_options.servicePath.isEmpty())
        m_options.servicePath = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("orvane-downloadd"));
    // Single-shot: every failure or drop restarts it with a fresh delay instead of it ticking on
    // its own.
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &BackgroundDownloadSession::connectToService);
    // With a bad identifier m_socket stays null, so connectToService does nothing, send only
    // queues and isConnected stays false for the session's life.
    if (!ServicePaths::isValidSessionIdentifier(m_identifier)) {
        qCWarning(lcSession) << "not a usable session identifier:" << m_identifier;
        return;
    }
    m_socket = new QLocalSocket(this);
    connect(m_socket, &QLocalSocket::connected, this, &BackgroundDownloadSession::onConnected);
    connect(m_socket, &QLocalSocket::disconnected, this, &BackgroundDownloadSession::onDisconnected);
    // Only an error while unconnected and not yet greeted counts as a failed connect; a drop after
    // the greeting is handled by onDisconnected instead.
    connect(m_socket, &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError) {
        if (m_socket->state() == QLocalSocket::UnconnectedState && !m_ready)
            onConnectFailed();
    });
    connect(m_socket, &QLocalSocket::readyRead, this, &BackgroundDownloadSession::readMessages);
    connectToService();
}

BackgroundDownloadSession::~BackgroundDownloadSession()
{
    // Cuts the socket's signals from this session so a disconnected signal during teardown does
    // not reach onDisconnected and restart the timer.
    if (m_socket)
        m_socket->disconnect(this);
}

bool BackgroundDownloadSession::isConnected() const
{
    return m_ready;
}

QString BackgroundDownloadSession::packagesFolder() const
{
    return ServicePaths::packagesFolder(m_identifier);
}

std::optional<QString> BackgroundDownloadSession::findPackage(const QUrl &source) const
{
    return orvane::downloads::findPackage(m_identifier, source);
}

AssetDownloadTask *BackgroundDownloadSession::makeAssetDownloadTask(const QUrl &source, const QString &title,
                                                                    const TaskOptions &options, const QString &description)
{
    TaskInfo info;
    info.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    info.source = source;
    info.title = title;
    info.options = options;
    info.description = description;
    info.state = TaskState::Suspended;
    auto *task = new AssetDownloadTask(info, this);
    m_tasks.insert(info.id, task);
    // Stays unconfirmed until the service mentions the id, which keeps handleTaskList from
    // declaring the task lost in the meantime.
    m_unconfirmed.insert(info.id);
    // Written directly rather than through send: while disconnected nothing is queued, because
    // onConnected re-creates every unconfirmed task anyway.
    if (m_ready)
        m_socket->write(encodeMessage(Message::create, {{QStringLiteral("task"), info.toJson()}}));
    return task;
}

void BackgroundDownloadSession::getAllTasks(QObject *context, std::function<void(const QList<AssetDownloadTask *> &)> answer)
{
    // Every pending answer is served by the next complete list, so two calls made before it
    // arrives both get that same list.
    m_pendingLists.append({QPointer<QObject>(context), std::move(answer)});
    if (m_ready)
        send(encodeMessage(Message::list));
    // Otherwise the greeting after the connection brings the list.
}

void BackgroundDownloadSession::send(const QByteArray &message)
{
    if (m_ready && m_socket)
        m_socket->write(message);
    else
        m_queue.append(message);
}

void BackgroundDownloadSession::connectToService()
{
    // The retry timer can fire while a connect is already in progress or established; this guard
    // keeps connectToServer from being called twice.
    if (!m_socket || m_socket->state() != QLocalSocket::UnconnectedState)
        return;
    m_socket->connectToServer(ServicePaths::socketPath(m_identifier));
}

void BackgroundDownloadSession::onConnected()
{
    m_failedAttempts = 0;
    // A fresh reader drops any partial line left over from the previous connection.
    m_reader = LineReader();
    // Tasks the service has not confirmed yet are (re)created first, so the list that answers the
    // greeting holds them; creating is idempotent on the service's side.
    for (const QString &id : std::as_const(m_unconfirmed)) {
        if (AssetDownloadTask *task = m_tasks.value(id)) {
            TaskInfo info = task->m_info;
            // Creation is always sent as suspended; running or cancelling is left to the task's
            // own commands.
            info.state = TaskState::Suspended;
            m_socket->write(encodeMessage(Message::create, {{QStringLiteral("task"), info.toJson()}}));
        }
    }
    m_socket->write(encodeMessage(Message::hello));
    // Set only after the creates and the greeting are written, so queued messages follow them on
    // the wire in that order.
    m_ready = true;
    // What was asked while the service was away goes out now, in order.
    const QList<QByteArray> queued = std::exchange(m_queue, {});
    for (const QByteArray &message : queued)
        m_socket->write(message);
    Q_EMIT connectedChanged(true);
}

void BackgroundDownloadSession::onDisconnected()
{
    // connectedChanged(false) is emitted only if true was emitted before.
    const bool wasReady = std::exchange(m_ready, false);
    if (wasReady) {
        qCInfo(lcSession) << "the download service went away; reconnecting";
        Q_EMIT connectedChanged(false);
    }
    // Fixed short delay; if that reconnect fails, onConnectFailed takes over the growing backoff.
    m_retryTimer.start(20);
}

void BackgroundDownloadSession::onConnectFailed()
{
    ++m_failedAttempts;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // m_lastServiceStart starts at 0, so the first failure always starts the service. Failures at
    // 0, 25 and 75 ms start it once; another start needs more than 3000 ms since the last.
    if (now - m_lastServiceStart > serviceStartGraceMs) {
        m_lastServiceStart = now;
        startService();
    }
    // Delays run 25, 50, 75 ms and so on, by failure count, capped at maxRetryMs.
    m_retryTimer.start(std::min(maxRetryMs, 25 * m_failedAttempts));
}

void BackgroundDownloadSession::startService()
{
    // A local QProcess is enough: startDetached launches a process not tied to this object, so it
    // going out of scope does not end the service.
    QProcess process;
    process.setProgram(m_options.servicePath);
    process.setArguments({QStringLiteral("serve"), QStringLiteral("--session"), m_identifier});
    // Detached with null streams: the service outlives us and must not hold our output open.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    // When set, the service's stderr is appended to that file instead of discarded.
    const QString log = qEnvironmentVariable("ORVANE_DOWNLOADD_LOG");
    if (log.isEmpty())
        process.setStandardErrorFile(QProcess::nullDevice());
    else
        process.setStandardErrorFile(log, QIODevice::Append);
    if (!process.startDetached())
        qCWarning(lcSession) << "cannot start" << m_options.servicePath << process.errorString();
}

void BackgroundDownloadSession::readMessages()
{
    m_reader.append(m_socket->readAll());
    while (std::optional<QByteArray> line = m_reader.nextLine()) {
        QString problem;
        std::optional<ProtocolMessage> message = decodeMessage(*line, &problem);
        if (!message) {
            qCWarning(lcSession) << "unreadable message from the download service:" << problem;
            // Stop here: the rest of the buffer belongs to a connection being dropped, and
            // onConnected resets the reader.
            m_socket->abort(); // reconnects, and the greeting brings a clean state
            return;
        }
        handle(*message);
        // handle can reach delegate code; if the connection was lost meanwhile, the remaining
        // lines are left for the reader reset on reconnect.
        if (!m_socket || !m_ready)
            return;
    }
    // Checked after draining the complete lines, so messages that arrived before an overlong one
    // are still handled.
    if (m_reader.overflowed()) {
        qCWarning(lcSession) << "message from the download service too long";
        m_socket->abort();
    }
}

// An id this process has never seen, such as a task from an earlier run, is adopted with the
// service's info; a known id keeps its object.
AssetDownloadTask *BackgroundDownloadSession::taskFor(const TaskInfo &info)
{
    AssetDownloadTask *task = m_tasks.value(info.id);
    if (!task) {
        task = new AssetDownloadTask(info, this);
        m_tasks.insert(info.id, task);
    }
    return task;
}

void BackgroundDownloadSession::handle(const ProtocolMessage &message)
{
    const QJsonObject &body = message.body;
    const QString &type = message.type;
    if (type == QLatin1String(Message::tasks)) {
        handleTaskList(body.value(QStringLiteral("tasks")).toArray());
    } else if (type == QLatin1String(Message::task)) {
        if (std::optional<TaskInfo> info = TaskInfo::fromJson(body.value(QStringLiteral("task")).toObject())) {
            m_unconfirmed.remove(info->id);
            AssetDownloadTask *task = taskFor(*info);
            // A completed task is frozen: later reports cannot undo the end already delivered to
            // the delegate.
            if (task->state() != TaskState::Completed)
                task->update(*info);
        }
    } else if (type == QLatin1String(Message::finished)) {
        if (std::optional<TaskInfo> info = TaskInfo::fromJson(body.value(QStringLiteral("task")).toObject()))
            handleFinished(*info);
    } else {
        // The remaining types address a task by id; unknown ids, completed tasks and unknown types
        // are ignored.
        AssetDownloadTask *task = m_tasks.value(body.value(QStringLiteral("id")).toString());
        if (!task || task->state() == TaskState::Completed)
            return;
        if (type == QLatin1String(Message::location)) {
            task->m_info.location = body.value(QStringLiteral("path")).toString();
            if (m_delegate)
                m_delegate->willDownloadTo(this, task, task->m_info.location);
        } else if (type == QLatin1String(Message::progress)) {
            task->setCounts(qint64(body.value(QStringLiteral("received")).toDouble()),
                            qint64(body.value(QStringLiteral("expected")).toDouble()),
                            body.value(QStringLiteral("fraction")).toDouble());
        } else if (type == QLatin1String(Message::timeRanges)) {
            QList<TimeRange> loaded;
            for (const QJsonValue &v : body.value(QStringLiteral("loaded")).toArray())
                loaded.append(TimeRange{v.toArray().at(0).toDouble(), v.toArray().at(1).toDouble()});
            if (m_delegate)
                m_delegate->didLoadTimeRanges(this, task, loaded, TimeRange{0, body.value(QStringLiteral("expected")).toDouble()});
        }
    }
}

void BackgroundDownloadSession::handleTaskList(const QJsonArray &array)
{
    QList<AssetDownloadTask *> listed;
    QSet<QString> ids;
    for (const QJsonValue &value : array) {
        std::optional<TaskInfo> info = TaskInfo::fromJson(value.toObject());
        if (!info)
            continue;
        m_unconfirmed.remove(info->id);
        AssetDownloadTask *task = taskFor(*info);
        if (task->state() != TaskState::Completed)
            task->update(*info);
        listed.append(task);
        ids.insert(info->id);
    }
    // A task this session knew as live that the service no longer has was lost with it.
    const QList<AssetDownloadTask *> known = m_tasks.values();
    for (AssetDownloadTask *task : known) {
        // Example: a task created while disconnected is still in m_unconfirmed, so a list that
        // lacks it does not fail it.
        if (!ids.contains(task->taskIdentifier()) && task->state() != TaskState::Completed && !m_unconfirmed.contains(task->taskIdentifier()))
            complete(task, DownloadError{QString::fromLatin1(ErrorDomain::download), Interrupted,
                                         QStringLiteral("the download service no longer has this download")});
    }
    Q_EMIT tasksReceived(listed);
    // Taken out before answering, so an answer that calls getAllTasks again waits for the next
    // list instead of this one.
    const auto pending = std::exchange(m_pendingLists, {});
    for (const auto &[context, answer] : pending) {
        if (context)
            answer(listed);
    }
}

void BackgroundDownloadSession::handleFinished(const TaskInfo &info)
{
    m_unconfirmed.remove(info.id);
    AssetDownloadTask *task = taskFor(info);
    // A task already Completed, reported before or failed as lost, is acknowledged but not
    // reported to the delegate again.
    const bool firstReport = task->state() != TaskState::Completed;
    // Acknowledged on every report so the service stops repeating this finish.
    send(encodeMessage(Message::acknowledge, {{QStringLiteral("id"), info.id}}));
    if (!firstReport)
        return;
    TaskInfo finished = info;
    if (!finished.error)
        finished.fractionCompleted = 1.0;
    task->update(finished);
    if (!info.error && !info.location.isEmpty() && m_delegate)
        m_delegate->didFinishDownloadingTo(this, task, info.location);
    if (m_delegate)
        m_delegate->didCompleteWithError(this, task, info.error);
}

void BackgroundDownloadSession::complete(AssetDownloadTask *task, const std::optional<DownloadError> &error)
{
    // Ends a task locally, without the service, in the same way a finish does.
    TaskInfo info = task->m_info;
    info.state = TaskState::Completed;
    info.error = error;
    task->update(info);
    if (m_delegate)
        m_delegate->didCompleteWithError(this, task, error);
}

} // namespace orvane::downloads
