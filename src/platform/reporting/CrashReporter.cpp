/*
 * Captures messages, errors and the crashes of earlier runs as JSON events. It keeps them in a
 * bounded on-disk queue and sends them, oldest first and one at a time, as envelopes to the
 * project address in the DSN. User, breadcrumbs and release make up a scope that renderScope()
 * hands to CrashHandler on every change under m_mutex, so a crash report carries them. start()
 * turns .crash files left by other processes into fatal events, installs the signal handler for
 * this pid's file and starts sending. Capture may happen on any thread; sending runs on the
 * reporter's thread through queued calls, with m_sending allowing one request at a time and
 * RetrySchedule spacing out retries.
 */
#include "CrashReporter.h"

#include "AtomicFile.h"

#include "CrashHandler.h"
#include "RetryAfter.h"
#include "Scrubbing.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUuid>

#include <atomic>
#include <cxxabi.h>
#include <typeinfo>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcCrash, "orvane.platform.crashreporter")

namespace orvane {

namespace {

// Read by current(). The destructor clears it only when it still points at the reporter being
// destroyed.
std::atomic<CrashReporter *> currentReporter {nullptr};
// The reporter whose start() last installed the handler. Only that reporter's destruction disarms
// it, so destroying another reporter leaves a live one's crash handling intact.
std::atomic<CrashReporter *> handlerOwner {nullptr};

// Split at '/' into the sdk name and version of every event, and passed whole to the auth header.
const QString clientName = QStringLiteral("orvane.crashreporter/1.0");

QString isoTime(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QJsonObject breadcrumbJson(const Breadcrumb &crumb)
{
    QJsonObject json {
        {QStringLiteral("timestamp"), isoTime(crumb.timestamp)},
        {QStringLiteral("level"), levelName(crumb.level)},
        {QStringLiteral("category"), crumb.category},
        {QStringLiteral("message"), crumb.message},
    };
    // An empty data map is left out rather than sent as an empty object.
    if (!crumb.data.isEmpty())
        json.insert(QStringLiteral("data"), QJsonObject::fromVariantMap(crumb.data));
    return json;
}

QString demangledTypeName(const std::exception &error)
{
    int status = -1;
    char *name = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
    // Falls back to the raw, implementation-specific type name when demangling fails.
    const QString result = QString::fromLatin1(status == 0 && name ? name : typeid(error).name());
    std::free(name);
    return result;
}

// The wait the server asked for; none (zero) leaves the retry schedule to itself.
std::chrono::milliseconds retryAfter(QNetworkReply *reply)
{
    return parseRetryAfter(reply->rawHeader("Retry-After")).value_or(std::chrono::seconds(0));
}

} // namespace

QString levelName(DiagnosticLevel level)
{
    switch (level) {
    case DiagnosticLevel::Debug:
        return QStringLiteral("debug");
    case DiagnosticLevel::Info:
        return QStringLiteral("info");
    case DiagnosticLevel::Warning:
        return QStringLiteral("warning");
    case DiagnosticLevel::Error:
        return QStringLiteral("error");
    case DiagnosticLevel::Fatal:
        return QStringLiteral("fatal");
    }
    Q_UNREACHABLE();
}

// An empty storageDir puts reports in CrashReports under the app-local data directory. The queue
// is loaded under m_mutex, which guards every later access to it.
CrashReporter::CrashReporter(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_dsn(Dsn::parse(m_options.dsn))
    , m_storageDir(m_options.storageDir.isEmpty()
              ? QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
                  + QStringLiteral("/CrashReports")
              : m_options.storageDir)
    , m_queue(m_storageDir + QStringLiteral("/queue"), QStringLiteral(".json"), m_options.maxQueuedReports,
          [](const QByteArray &data) {
              // Only data whose JSON object has an event_id passes, which every event written by
              // enqueue() does.
              return QJsonDocument::fromJson(data).object().contains(QLatin1String("event_id"));
          })
    , m_retry(m_options.retryBase, m_options.retryCeiling)
{
    // A non-empty but unparsable DSN leaves m_dsn empty. sendNext() then returns early, and events
    // only accumulate on disk.
    if (!m_options.dsn.isEmpty() && !m_dsn)
        qCWarning(lcCrash)
            << "the crash reporter's project address is not usable; reports stay on this machine";
    // Falls back to the application version, so events and crash scopes carry a release whenever
    // the application has set one.
    if (m_options.release.isEmpty())
        m_options.release = QCoreApplication::applicationVersion();
    m_retryTimer.setSingleShot(true);
    // A retry fires sendNext() directly; sendPending() would skip while this same timer is active.
    connect(&m_retryTimer, &QTimer::timeout, this, &CrashReporter::sendNext);
    QMutexLocker lock(&m_mutex);
    m_queue.load();
}

CrashReporter::~CrashReporter()
{
    // Each compare-exchange clears its global only while it still points here, so a reporter
    // registered since then is left alone.
    CrashReporter *self = this;
    currentReporter.compare_exchange_strong(self, nullptr);
    self = this;
    if (handlerOwner.compare_exchange_strong(self, nullptr))
        CrashHandler::disarm();
}

CrashReporter *CrashReporter::current()
{
    return currentReporter.load();
}

void CrashReporter::setCurrent(CrashReporter *reporter)
{
    currentReporter = reporter;
}

// Named after the pid, so separate processes write separate files and adoptCrashReports() can skip
// the running process's own file.
QString CrashReporter::crashReportPath() const
{
    return m_storageDir + QStringLiteral("/%1.crash").arg(QCoreApplication::applicationPid());
}

// Runs once. The scope is rendered before install(), so even a crash right after start carries the
// user and breadcrumbs. Leftover crash files are queued first, and sendPending() then sends them
// together with anything already on disk.
void CrashReporter::start()
{
    if (m_started)
        return;
    m_started = true;
    QDir().mkpath(m_storageDir);
    adoptCrashReports();
    {
        QMutexLocker lock(&m_mutex);
        renderScope();
    }
    CrashHandler::install(crashReportPath());
    handlerOwner = this;
    sendPending();
}

void CrashReporter::adoptCrashReports()
{
    QDir dir(m_storageDir);
    // Skips the file that this process's own handler writes to.
    const QString own = QFileInfo(crashReportPath()).fileName();
    for (const QString &name :
        dir.entryList({QStringLiteral("*.crash")}, QDir::Files, QDir::Time | QDir::Reversed)) {
        if (name == own)
            continue;
        QFile file(dir.filePath(name));
        const auto report
            = file.open(QIODevice::ReadOnly) ? CrashHandler::readReport(file.readAll()) : std::nullopt;
        file.close();
        // A file that cannot be opened or decoded goes to setAsideCorrupt() and produces no event.
        if (!report) {
            qCWarning(lcCrash) << "setting aside a crash report that does not decode:" << name;
            setAsideCorrupt(file.fileName());
            continue;
        }
        // The crashed run's own release, user and breadcrumbs, as its handler saved them.
        QJsonObject event = report->scope;
        // The crash's own time becomes the timestamp. enqueue() adds the current time only when
        // none is present.
        event.insert(QStringLiteral("timestamp"), isoTime(report->time));
        event.insert(QStringLiteral("platform"), QStringLiteral("native"));
        event.insert(QStringLiteral("level"), levelName(Level::Fatal));
        event.insert(QStringLiteral("logger"), QStringLiteral("orvane"));
        event.insert(QStringLiteral("sdk"),
            QJsonObject {{QStringLiteral("name"), clientName.section(u'/', 0, 0)},
                {QStringLiteral("version"), clientName.section(u'/', 1)}});
        const QJsonObject signal {{QStringLiteral("number"), report->signal},
            {QStringLiteral("code"), report->code},
            {QStringLiteral("name"), CrashHandler::signalName(report->signal)}};
        // Example: a SIGSEGV at fault address 0x10 gives type "SIGSEGV" and value "<strsignal
        // text> at 0x10".
        QJsonObject exception {
            {QStringLiteral("type"), CrashHandler::signalName(report->signal)},
            {QStringLiteral("value"),
                QStringLiteral("%1 at 0x%2")
                    .arg(CrashHandler::signalDescription(report->signal))
                    .arg(report->faultAddress, 0, 16)},
            {QStringLiteral("mechanism"),
                QJsonObject {{QStringLiteral("type"), QStringLiteral("signalhandler")},
                    {QStringLiteral("handled"), false},
                    {QStringLiteral("meta"), QJsonObject {{QStringLiteral("signal"), signal}}}}},
        };
        if (!report->frames.isEmpty())
            exception.insert(
                QStringLiteral("stacktrace"), QJsonObject {{QStringLiteral("frames"), report->frames}});
        event.insert(
            QStringLiteral("exception"), QJsonObject {{QStringLiteral("values"), QJsonArray {exception}}});
        enqueue(event);
        // Removed only after enqueue() has appended the event to the queue, so stopping earlier
        // leaves the file for the next launch.
        file.remove();
    }
}

void CrashReporter::setUser(const User &user)
{
    QMutexLocker lock(&m_mutex);
    m_user = user;
    // Each scope change re-renders under the same lock, keeping the handler's copy current.
    renderScope();
}

void CrashReporter::clearUser()
{
    QMutexLocker lock(&m_mutex);
    m_user.reset();
    renderScope();
}

std::optional<CrashReporter::User> CrashReporter::user() const
{
    QMutexLocker lock(&m_mutex);
    return m_user;
}

void CrashReporter::addBreadcrumb(
    Level level, const QString &category, const QString &message, const QVariantMap &data)
{
    QMutexLocker lock(&m_mutex);
    m_breadcrumbs.append(
        {QDateTime::currentDateTimeUtc(), level, category, Scrubbing::text(message), Scrubbing::map(data)});
    // Keeps the newest maxBreadcrumbs entries. A negative limit counts as 0 and removes them all.
    while (m_breadcrumbs.size() > std::max(0, m_options.maxBreadcrumbs))
        m_breadcrumbs.removeFirst();
    renderScope();
}

QList<Breadcrumb> CrashReporter::breadcrumbs() const
{
    QMutexLocker lock(&m_mutex);
    return m_breadcrumbs;
}

// The caller must hold m_mutex, because this reads m_user and m_breadcrumbs. Both the capture
// methods and renderScope() build on it.
QJsonObject CrashReporter::baseEvent(Level level) const
{
    QJsonObject contexts {
        {QStringLiteral("os"),
            QJsonObject {{QStringLiteral("name"), QSysInfo::productType()},
                {QStringLiteral("version"), QSysInfo::productVersion()},
                {QStringLiteral("kernel_version"), QSysInfo::kernelVersion()}}},
        {QStringLiteral("app"),
            QJsonObject {{QStringLiteral("app_name"), m_options.appName},
                {QStringLiteral("app_version"), m_options.release}}},
    };
    QJsonObject event {
        {QStringLiteral("platform"), QStringLiteral("native")},
        {QStringLiteral("level"), levelName(level)},
        {QStringLiteral("logger"), QStringLiteral("orvane")},
        {QStringLiteral("release"), m_options.release},
        {QStringLiteral("environment"), m_options.environment},
        {QStringLiteral("contexts"), contexts},
    };
    if (m_user) {
        QJsonObject user;
        // Only the fields that are set appear. A user with neither an id nor an email still sends
        // an empty user object.
        if (m_user->id)
            user.insert(QStringLiteral("id"), *m_user->id);
        if (m_user->email)
            user.insert(QStringLiteral("email"), *m_user->email);
        event.insert(QStringLiteral("user"), user);
    }
    QJsonArray crumbs;
    for (const Breadcrumb &crumb : m_breadcrumbs)
        crumbs.append(breadcrumbJson(crumb));
    event.insert(QStringLiteral("breadcrumbs"), QJsonObject {{QStringLiteral("values"), crumbs}});
    return event;
}

// Called with m_mutex held. Example: if the JSON comes to 100 KiB against the 96 KiB buffer, the
// oldest breadcrumbs go one by one, with re-serialization after each, until it fits or none
// remain. If it still does not fit, setScope() keeps the previous scope.
void CrashReporter::renderScope()
{
    QJsonObject scope = baseEvent(Level::Fatal);
    // The level is left out because adoptCrashReports() sets a crash event's level to fatal
    // itself.
    scope.remove(QStringLiteral("level"));
    QByteArray json = QJsonDocument(scope).toJson(QJsonDocument::Compact);
    // When a crash report would not hold every breadcrumb, it holds the latest ones.
    QJsonArray crumbs
        = scope.value(QLatin1String("breadcrumbs")).toObject().value(QLatin1String("values")).toArray();
    while (json.size() > CrashHandler::scopeCapacity() && !crumbs.isEmpty()) {
        crumbs.removeFirst();
        scope.insert(QStringLiteral("breadcrumbs"), QJsonObject {{QStringLiteral("values"), crumbs}});
        json = QJsonDocument(scope).toJson(QJsonDocument::Compact);
    }
    CrashHandler::setScope(json);
}

QString CrashReporter::captureMessage(
    const QString &message, std::optional<Level> level, const Contexts &contexts)
{
    QJsonObject event;
    {
        QMutexLocker lock(&m_mutex);
        // Only building the base event needs the lock. Scrubbing and merging the contexts work on
        // the local copy.
        event = baseEvent(level.value_or(Level::Info));
    }
    event.insert(
        QStringLiteral("message"), QJsonObject {{QStringLiteral("formatted"), Scrubbing::text(message)}});
    QJsonObject allContexts = event.value(QLatin1String("contexts")).toObject();
    // Caller contexts are scrubbed and replace defaults of the same name, such as os or app.
    for (auto it = contexts.begin(); it != contexts.end(); ++it)
        allContexts.insert(it.key(), QJsonObject::fromVariantMap(Scrubbing::map(it.value())));
    event.insert(QStringLiteral("contexts"), allContexts);
    return enqueue(event);
}

QString CrashReporter::captureError(const QString &type, const QString &description, const Contexts &contexts)
{
    QJsonObject event;
    {
        QMutexLocker lock(&m_mutex);
        event = baseEvent(Level::Error);
    }
    const QJsonObject exception {
        {QStringLiteral("type"), Scrubbing::text(type)},
        {QStringLiteral("value"), Scrubbing::text(description)},
        {QStringLiteral("mechanism"),
            QJsonObject {
                {QStringLiteral("type"), QStringLiteral("generic")}, {QStringLiteral("handled"), true}}},
    };
    event.insert(
        QStringLiteral("exception"), QJsonObject {{QStringLiteral("values"), QJsonArray {exception}}});
    QJsonObject allContexts = event.value(QLatin1String("contexts")).toObject();
    for (auto it = contexts.begin(); it != contexts.end(); ++it)
        allContexts.insert(it.key(), QJsonObject::fromVariantMap(Scrubbing::map(it.value())));
    event.insert(QStringLiteral("contexts"), allContexts);
    return enqueue(event);
}

QString CrashReporter::captureError(const std::exception &error, const Contexts &contexts)
{
    // typeid on the reference gives the dynamic type, so a std::runtime_error is reported under
    // that name rather than std::exception.
    return captureError(demangledTypeName(error), QString::fromUtf8(error.what()), contexts);
}

QString CrashReporter::enqueue(QJsonObject event)
{
    // Id128 gives 32 hex digits without braces. The same id serves as the event_id and as the
    // queue key that finishSend() removes.
    const QString id = QUuid::createUuid().toString(QUuid::Id128);
    event.insert(QStringLiteral("event_id"), id);
    if (!event.contains(QLatin1String("timestamp")))
        event.insert(QStringLiteral("timestamp"), isoTime(QDateTime::currentDateTimeUtc()));
    if (!event.contains(QLatin1String("sdk")))
        event.insert(QStringLiteral("sdk"),
            QJsonObject {{QStringLiteral("name"), clientName.section(u'/', 0, 0)},
                {QStringLiteral("version"), clientName.section(u'/', 1)}});
    {
        QMutexLocker lock(&m_mutex);
        // A full queue evicts its oldest entries to make room. dropped lists their ids.
        const QStringList dropped = m_queue.append(id, QJsonDocument(event).toJson(QJsonDocument::Compact));
        if (!dropped.isEmpty())
            qCInfo(lcCrash) << "queue full: dropped" << dropped.size() << "older reports";
    }
    Q_EMIT eventQueued(id);
    // Sending belongs to the reporter's thread, whichever thread captured the event.
    QMetaObject::invokeMethod(this, &CrashReporter::sendPending, Qt::QueuedConnection);
    return id;
}

QList<QJsonObject> CrashReporter::pendingEvents() const
{
    QMutexLocker lock(&m_mutex);
    QList<QJsonObject> events;
    for (const DiskQueue::Item &item : m_queue.items())
        events.append(QJsonDocument::fromJson(item.data).object());
    return events;
}

void CrashReporter::sendPending()
{
    // An active retry timer means the last send failed, so new events wait for that retry instead
    // of going out early.
    if (!m_retryTimer.isActive())
        sendNext();
}

// Sends only the oldest queued event, and only after start(), with a usable DSN and no request in
// flight. The item is copied under the lock and stays queued until finishSend() removes it.
void CrashReporter::sendNext()
{
    if (!m_started || !m_dsn || m_sending)
        return;
    DiskQueue::Item item;
    {
        QMutexLocker lock(&m_mutex);
        if (m_queue.isEmpty())
            return;
        item = m_queue.items().first();
    }
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    QNetworkRequest request(m_dsn->envelopeURL());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-sentry-envelope"));
    request.setRawHeader("X-Sentry-Auth", m_dsn->authHeader(clientName));
    // A 30-second transfer timeout makes a stalled request end with an error, so it still reaches
    // finishSend() and clears m_sending.
    request.setTransferTimeout(30000);
    const QByteArray body = encodeEnvelope(
        QJsonDocument::fromJson(item.data).object(), *m_dsn, QDateTime::currentDateTimeUtc());
    m_sending = true;
    QNetworkReply *reply = m_network->post(request, body);
    connect(reply, &QNetworkReply::finished, this, [this, reply, id = item.id] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // transportFailed is set only for an error with no HTTP status, meaning the server was
        // never reached. An HTTP error status counts as an answer.
        finishSend(id, status, reply->error() != QNetworkReply::NoError && status == 0, retryAfter(reply));
    });
}

// There are three outcomes. A 2xx status resets the schedule and removes the event. A transport
// failure, or a status that RetrySchedule does not treat as final, keeps the event and arms the
// retry timer. A final refusal drops the event.
void CrashReporter::finishSend(
    const QString &eventId, int status, bool transportFailed, milliseconds serverDelay)
{
    m_sending = false;
    const bool accepted = !transportFailed && status >= 200 && status < 300;
    if (accepted) {
        m_retry.succeeded();
    } else if (transportFailed || !RetrySchedule::isFinalRefusal(status)) {
        // The delay comes from the schedule's failure count together with the server's Retry-After
        // value.
        const milliseconds delay = m_retry.failed(serverDelay);
        qCInfo(lcCrash) << "could not send a report (status" << status << "); next try in" << delay.count()
                        << "ms";
        m_retryTimer.start(delay);
        Q_EMIT sendFailed(eventId, status);
        // Returning here leaves the event at the head of the queue for the retry.
        return;
    } else {
        qCWarning(lcCrash) << "the error tracker refused a report with status" << status << "; dropping it";
        Q_EMIT sendFailed(eventId, status);
    }
    {
        QMutexLocker lock(&m_mutex);
        m_queue.remove({eventId});
    }
    if (accepted)
        Q_EMIT eventSent(eventId);
    // Moves straight on to the next queued event. The chain stops when the queue is empty.
    sendNext();
}

} // namespace orvane
