/*
 * Queues analytics messages on disk and posts them in batches to the endpoint's /v1/batch path.
 * loadState() restores or creates the anonymous id and the user, saves the state when the app
 * version or build changed, and records lifecycle events. track() and identify() build messages
 * that enqueue() stamps and appends to the DiskQueue. flush(), a repeating flush timer and a full
 * queue all lead to upload(), which keeps one request in flight. finishUpload() removes sent or
 * refused batches and, on other failures, arms a single-shot retry timer from the RetrySchedule;
 * flushAndWait() runs a local event loop to send what is left within a timeout.
 */
#include "AnalyticsClient.h"

#include "AtomicFile.h"
#include "RetryAfter.h"

#include "AtomicFile.h"

#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSysInfo>
#include <QTimeZone>
#include <QUuid>

Q_LOGGING_CATEGORY(lcAnalytics, "orvane.platform.analytics")

namespace orvane {

namespace {

constexpr auto stateFileName = "state.json";
constexpr auto libraryName = "orvane-analytics";
constexpr auto libraryVersion = "1.0.0";

QString isoNow()
{
    // UTC with milliseconds, used for each message's timestamp and for the batch's sentAt.
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// The wait the server asked for; none (zero) leaves the retry schedule to itself.
std::chrono::milliseconds retryAfter(QNetworkReply *reply)
{
    return parseRetryAfter(reply->rawHeader("Retry-After")).value_or(std::chrono::seconds(0));
}

} // namespace

AnalyticsClient::AnalyticsClient(Configuration configuration, QObject *parent)
    : QObject(parent)
    , m_configuration(std::move(configuration))
    , m_queue(m_configuration.storageDir.isEmpty() ? QString()
                                                   : m_configuration.storageDir + QStringLiteral("/queue"),
          QStringLiteral(".json"), m_configuration.maxQueuedMessages,
          [](const QByteArray &data) {
              // Accepts only data that parses to a JSON object with a "type" field, which every
              // message built by enqueue() has.
              return QJsonDocument::fromJson(data).object().contains(QLatin1String("type"));
          })
    , m_retry(m_configuration.retryBase, m_configuration.retryCeiling)
{
    // The queue is loaded before loadState(), because lifecycle events tracked there are appended
    // to it and may already trigger a flush.
    m_queue.load();
    loadState();

    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &AnalyticsClient::upload);
    connect(&m_flushTimer, &QTimer::timeout, this, &AnalyticsClient::flush);
    // The flush timer repeats; a zero or negative interval leaves flushing to the queue size and
    // to explicit calls.
    if (m_configuration.flushInterval.count() > 0)
        m_flushTimer.start(m_configuration.flushInterval);
    // What an earlier run left behind, and this start's lifecycle events, go out at once rather
    // than at the first flush interval.
    if (!m_queue.isEmpty())
        QTimer::singleShot(0, this, &AnalyticsClient::flush);
}

AnalyticsClient::~AnalyticsClient() = default;

// Appends /v1/batch unless it is already there, dropping trailing slashes first: a path of /api/
// becomes /api/v1/batch, and an empty path becomes /v1/batch.
QUrl AnalyticsClient::batchURL(const QUrl &endpoint)
{
    QUrl url = endpoint;
    QString path = url.path();
    if (path.endsWith(QLatin1String("/v1/batch")))
        return url;
    while (path.endsWith(u'/'))
        path.chop(1);
    url.setPath(path + QStringLiteral("/v1/batch"));
    return url;
}

void AnalyticsClient::loadState()
{
    const QString path = QDir(m_configuration.storageDir).filePath(QLatin1String(stateFileName));
    QJsonObject state;
    bool known = false;
    if (!m_configuration.storageDir.isEmpty()) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            QJsonParseError error;
            state = QJsonDocument::fromJson(file.readAll(), &error).object();
            file.close();
            // A state counts as known only when it parses and has a non-empty anonymousId;
            // otherwise the file is set aside and a fresh random id is made.
            known = error.error == QJsonParseError::NoError
                && !state.value(QLatin1String("anonymousId")).toString().isEmpty();
            if (!known) {
                qCWarning(lcAnalytics) << "setting aside an unreadable analytics state file";
                setAsideCorrupt(path);
                state = {};
            }
        }
    }
    m_anonymousId = known ? state.value(QLatin1String("anonymousId")).toString()
                          : QUuid::createUuid().toString(QUuid::WithoutBraces);
    // When the file is missing or set aside, state is empty here, so the user id and traits come
    // back empty.
    m_userId = state.value(QLatin1String("userId")).toString();
    m_traits = state.value(QLatin1String("traits")).toObject().toVariantMap();
    const QString previousVersion = state.value(QLatin1String("version")).toString();
    const QString previousBuild = state.value(QLatin1String("build")).toString();
    // Saving on a change, or on a first run, persists a newly made anonymousId.
    const bool versionChanged = !known || previousVersion != m_configuration.appVersion
        || previousBuild != m_configuration.appBuild;
    if (versionChanged)
        saveState();
    if (m_configuration.trackApplicationLifecycleEvents)
        trackLifecycle(known ? previousVersion : QString(), known ? previousBuild : QString());
}

void AnalyticsClient::saveState() const
{
    if (m_configuration.storageDir.isEmpty())
        return;
    // Creates the directory on the first save; with no storageDir nothing is kept between runs.
    QDir().mkpath(m_configuration.storageDir);
    QJsonObject state {
        {QStringLiteral("anonymousId"), m_anonymousId},
        {QStringLiteral("version"), m_configuration.appVersion},
        {QStringLiteral("build"), m_configuration.appBuild},
    };
    // An empty user id and empty traits are left out, so loadState() reads them back as empty.
    if (!m_userId.isEmpty())
        state.insert(QStringLiteral("userId"), m_userId);
    if (!m_traits.isEmpty())
        state.insert(QStringLiteral("traits"), QJsonObject::fromVariantMap(m_traits));
    QString error;
    if (!writeFileAtomically(QDir(m_configuration.storageDir).filePath(QLatin1String(stateFileName)),
            QJsonDocument(state).toJson(), &error))
        qCWarning(lcAnalytics) << "could not save the analytics state:" << error;
}

void AnalyticsClient::trackLifecycle(const QString &previousVersion, const QString &previousBuild)
{
    const QVariantMap current {{QStringLiteral("version"), m_configuration.appVersion},
        {QStringLiteral("build"), m_configuration.appBuild}};
    // Example: a state from 1.2 build 45, read by 1.3 build 50, gives one updated event with
    // previous_version 1.2 and previous_build 45, then the opened event. An unchanged version and
    // build gives only the opened event.
    if (previousVersion.isEmpty() && previousBuild.isEmpty()) {
        track(QLatin1String(applicationInstalled), current);
    } else if (previousVersion != m_configuration.appVersion || previousBuild != m_configuration.appBuild) {
        QVariantMap properties = current;
        properties.insert(QStringLiteral("previous_version"), previousVersion);
        properties.insert(QStringLiteral("previous_build"), previousBuild);
        track(QLatin1String(applicationUpdated), properties);
    }
    QVariantMap opened = current;
    opened.insert(QStringLiteral("from_background"), false);
    track(QLatin1String(applicationOpened), opened);
}

QJsonObject AnalyticsClient::context() const
{
    return {
        {QStringLiteral("app"),
            QJsonObject {{QStringLiteral("name"), m_configuration.appName},
                {QStringLiteral("version"), m_configuration.appVersion},
                {QStringLiteral("build"), m_configuration.appBuild}}},
        {QStringLiteral("os"),
            QJsonObject {{QStringLiteral("name"), QSysInfo::productType()},
                {QStringLiteral("version"), QSysInfo::productVersion()}}},
        {QStringLiteral("library"),
            QJsonObject {{QStringLiteral("name"), QLatin1String(libraryName)},
                {QStringLiteral("version"), QLatin1String(libraryVersion)}}},
        {QStringLiteral("locale"), QLocale::system().bcp47Name()},
        {QStringLiteral("timezone"), QString::fromUtf8(QTimeZone::systemTimeZoneId())},
    };
}

void AnalyticsClient::track(const QString &event, const QVariantMap &properties)
{
    enqueue({{QStringLiteral("type"), QStringLiteral("track")}, {QStringLiteral("event"), event},
        {QStringLiteral("properties"), QJsonObject::fromVariantMap(properties)}});
}

void AnalyticsClient::identify(const QString &userId, const QVariantMap &traits)
{
    // The user id is set before enqueue(), which attaches it to this identify message and to every
    // later one.
    m_userId = userId;
    m_traits = traits;
    saveState();
    enqueue({{QStringLiteral("type"), QStringLiteral("identify")},
        {QStringLiteral("traits"), QJsonObject::fromVariantMap(traits)}});
}

void AnalyticsClient::reset()
{
    // Only the user is forgotten: the anonymous id stays, and no message is queued.
    m_userId.clear();
    m_traits.clear();
    saveState();
}

void AnalyticsClient::enqueue(QJsonObject message)
{
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    message.insert(QStringLiteral("messageId"), id);
    message.insert(QStringLiteral("timestamp"), isoNow());
    message.insert(QStringLiteral("anonymousId"), m_anonymousId);
    if (!m_userId.isEmpty())
        message.insert(QStringLiteral("userId"), m_userId);
    message.insert(QStringLiteral("context"), context());
    // The size check below uses this compact form, which is also what the queue stores and what
    // upload() counts.
    const QByteArray data = QJsonDocument(message).toJson(QJsonDocument::Compact);
    if (data.size() > m_configuration.maxMessageBytes) {
        // No server takes it; queueing it would only block the messages behind it.
        qCWarning(lcAnalytics) << "dropping an analytics message of" << data.size()
                               << "bytes:" << message.value(QLatin1String("event")).toString();
        return;
    }
    // append() returns the ids it dropped to stay within maxQueuedMessages.
    const QStringList dropped = m_queue.append(id, data);
    if (!dropped.isEmpty())
        qCInfo(lcAnalytics) << "analytics queue full: dropped" << dropped.size() << "oldest messages";
    // Reaching flushAt sends at once, subject to the same back-off and in-flight checks as any
    // flush.
    if (m_queue.size() >= m_configuration.flushAt)
        flush();
}

QList<QJsonObject> AnalyticsClient::pendingMessages() const
{
    QList<QJsonObject> messages;
    for (const DiskQueue::Item &item : m_queue.items())
        messages.append(QJsonDocument::fromJson(item.data).object());
    return messages;
}

QStringList AnalyticsClient::pendingUploads() const
{
    // A query by name, but the last chance this run has to hand the queue over; the client
    // itself is never a const object.
    const_cast<AnalyticsClient *>(this)->flushAndWait(m_configuration.terminationFlushTimeout);
    QStringList ids;
    for (const DiskQueue::Item &item : m_queue.items())
        ids << item.id;
    return ids;
}

void AnalyticsClient::flush()
{
    // While a retry is scheduled the back-off wins; the retry timer itself calls upload().
    if (!m_retryTimer.isActive())
        upload();
}

bool AnalyticsClient::flushAndWait(milliseconds timeout)
{
    // With nothing to send, or nowhere to send it, this reports at once whether the queue is
    // already empty.
    if (m_queue.isEmpty() || !m_configuration.endpoint.isValid() || m_configuration.endpoint.isEmpty())
        return m_queue.isEmpty();
    // Whatever the back-off says: this may be the last moment to send anything.
    m_retryTimer.stop();
    upload();
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Success alone does not end the wait: finishUpload() starts the next batch while messages
    // remain, and only an empty queue quits.
    connect(this, &AnalyticsClient::uploaded, &loop, [this, &loop] {
        if (m_queue.isEmpty())
            loop.quit();
    });
    // Any failure ends the wait instead of sitting out a retry delay.
    connect(this, &AnalyticsClient::uploadFailed, &loop, &QEventLoop::quit);
    deadline.start(timeout);
    // upload() may have sent nothing, so the loop runs only while a request is in flight;
    // otherwise only the deadline could end it.
    if (m_reply)
        loop.exec();
    return m_queue.isEmpty();
}

void AnalyticsClient::upload()
{
    // One request at a time: a call while a reply is outstanding does nothing, and finishUpload()
    // picks up the rest.
    if (m_reply || m_queue.isEmpty() || !m_configuration.endpoint.isValid()
        || m_configuration.endpoint.isEmpty())
        return;
    QJsonArray batch;
    QStringList ids;
    qsizetype bytes = 0;
    for (const DiskQueue::Item &item : m_queue.items()) {
        // A batch stops at flushAt messages or before it would exceed maxBatchBytes, but always
        // takes the first item. With 700 bytes allowed and items of 300, 300 and 300 bytes, the
        // first two go (600) and the third waits.
        if (batch.size() >= m_configuration.flushAt
            || (!batch.isEmpty() && bytes + item.data.size() > m_configuration.maxBatchBytes))
            break;
        batch.append(QJsonDocument::fromJson(item.data).object());
        ids << item.id;
        bytes += item.data.size();
    }
    const QJsonObject body {{QStringLiteral("batch"), batch}, {QStringLiteral("sentAt"), isoNow()}};

    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    QNetworkRequest request(batchURL(m_configuration.endpoint));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // The write key is the user name of basic authentication, with an empty password.
    request.setRawHeader("Authorization",
        QByteArrayLiteral("Basic ") + QByteArray(m_configuration.writeKey.toUtf8() + ':').toBase64());
    request.setRawHeader("User-Agent", QByteArray(libraryName) + '/' + libraryVersion);
    // Thirty seconds without any data aborts the transfer, which then finishes as a failure.
    request.setTransferTimeout(30000);
    m_reply = m_network->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    // The reply and this batch's ids are captured, so finishUpload() removes exactly what was sent
    // even if the queue changed meanwhile.
    connect(m_reply, &QNetworkReply::finished, this,
        [this, reply = m_reply.data(), ids] { finishUpload(reply, ids); });
}

void AnalyticsClient::finishUpload(QNetworkReply *reply, const QStringList &ids)
{
    // deleteLater keeps the reply readable for the rest of this call, and clearing m_reply first
    // lets the upload() calls below start the next batch.
    reply->deleteLater();
    m_reply.clear();
    // Without an HTTP response the attribute is empty and reads as 0.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 200 && status < 300) {
        m_retry.succeeded();
        m_queue.remove(ids);
        Q_EMIT uploaded(ids);
        // Keep going while there is more: a backlog drains at once.
        if (!m_queue.isEmpty())
            upload();
        return;
    }
    // A final refusal will never succeed, so the batch is dropped rather than retried, and
    // uploadFailed reports no delay.
    if (RetrySchedule::isFinalRefusal(status)) {
        qCWarning(lcAnalytics) << "the analytics server refused a batch of" << ids.size()
                               << "messages with status" << status << "; dropping it";
        m_queue.remove(ids);
        Q_EMIT uploadFailed(status, milliseconds(0));
        if (!m_queue.isEmpty())
            upload();
        return;
    }
    // A Retry-After header, when present, goes to the schedule; the batch stays queued for the
    // single-shot retry timer.
    const milliseconds delay = m_retry.failed(retryAfter(reply));
    qCInfo(lcAnalytics) << "analytics upload failed (status" << status << reply->errorString()
                        << "); next try in" << delay.count() << "ms";
    m_retryTimer.start(delay);
    Q_EMIT uploadFailed(status, delay);
}

} // namespace orvane
