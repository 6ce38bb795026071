/*
 * Runs one FetchEngine for one package folder and turns its state into Qt signals. start creates
 * the engine, and a 200 ms timer polls its snapshot, emitting location, progress, loaded time
 * ranges and waiting state only when they change. The engine reports its end through a callback
 * that is re-posted to this object's thread. onEngineDone then polls one last time, drops the
 * engine and emits stopped or finished. Whether an engine exists is the whole of the running
 * state, and a reachability backend, when one loads, calls retryNow once the network is back
 * online.
 */
#include "PackageFetcher.h"

#include "FetchEngine.h"

#include <QLoggingCategory>
#include <QNetworkInformation>
#include <QTimer>

Q_DECLARE_LOGGING_CATEGORY(lcFetch)

namespace orvane::downloads {

// Each variable applies only when it is an integer above zero; otherwise the default stays.
// BACKOFF_MS sets both the base and a cap of eight times it, so 500 gives a cap of 4000, unless
// BACKOFF_CAP_MS, read afterwards, overrides the cap. CONCURRENCY also lowers the initial
// concurrency so that it never exceeds the new maximum.
FetchOptions FetchOptions::fromEnvironment()
{
    FetchOptions options;
    bool ok = false;
    if (const int ms = qEnvironmentVariableIntValue("ORVANE_DOWNLOAD_STALL_MS", &ok); ok && ms > 0)
        options.stallTimeout = std::chrono::milliseconds(ms);
    if (const int ms = qEnvironmentVariableIntValue("ORVANE_DOWNLOAD_BACKOFF_MS", &ok); ok && ms > 0) {
        options.backoffBase = std::chrono::milliseconds(ms);
        options.backoffCap = std::chrono::milliseconds(ms * 8);
    }
    if (const int ms = qEnvironmentVariableIntValue("ORVANE_DOWNLOAD_BACKOFF_CAP_MS", &ok); ok && ms > 0)
        options.backoffCap = std::chrono::milliseconds(ms);
    if (const int ms = qEnvironmentVariableIntValue("ORVANE_DOWNLOAD_DISK_CHECK_MS", &ok); ok && ms > 0)
        options.diskCheckInterval = std::chrono::milliseconds(ms);
    if (const int s = qEnvironmentVariableIntValue("ORVANE_DOWNLOAD_RESOURCE_TIMEOUT_S", &ok); ok && s > 0)
        options.resourceTimeout = std::chrono::seconds(s);
    if (const int n = qEnvironmentVariableIntValue("ORVANE_DOWNLOAD_CONCURRENCY", &ok); ok && n > 0) {
        options.maxConcurrency = n;
        options.initialConcurrency = std::min(options.initialConcurrency, n);
    }
    return options;
}

PackageFetcher::PackageFetcher(QUrl source, QString packageFolder, FetchOptions options, QObject *parent)
    : QObject(parent)
    , m_source(std::move(source))
    , m_folder(std::move(packageFolder))
    , m_options(options)
{
    // These types travel in signals, which need registration for queued connections.
    qRegisterMetaType<DownloadError>();
    qRegisterMetaType<QList<TimeRange>>();
    qRegisterMetaType<TaskWaiting>();
    m_pollTimer = new QTimer(this);
    m_pollTimer->setInterval(200);
    connect(m_pollTimer, &QTimer::timeout, this, &PackageFetcher::poll);
    watchReachability();
}

void PackageFetcher::watchReachability()
{
    // Loaded once per process. Without a backend (no network manager, no GLib monitor) nothing
    // tells us the network is back, and the back-off alone decides when to try again.
    static const bool loaded = [] {
        const bool ok
            = QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
        if (!ok)
            qCInfo(lcFetch) << "no network reachability backend; retries follow the back-off only";
        return ok;
    }();
    QNetworkInformation *info = loaded ? QNetworkInformation::instance() : nullptr;
    if (!info)
        return;
    connect(info, &QNetworkInformation::reachabilityChanged, this,
        [this](QNetworkInformation::Reachability reachability) {
            // Between runs there is no engine, so a reconnect then does nothing.
            if (reachability == QNetworkInformation::Reachability::Online && m_engine)
                m_engine->retryNow();
        });
}

PackageFetcher::~PackageFetcher()
{
    m_engine.reset(); // joins the threads before this object's queued calls are dropped
}

bool PackageFetcher::isRunning() const
{
    return m_engine != nullptr;
}

void PackageFetcher::start()
{
    // A second start while an engine runs is ignored.
    if (m_engine)
        return;
    m_engine = std::make_unique<FetchEngine>(
        m_source, m_folder, m_options, [this](const DownloadError &error, bool wasStopped) {
            // The callback may run on an engine thread, so the call is queued to this object's
            // thread with a copy of the error.
            QMetaObject::invokeMethod(
                this, [this, error, wasStopped] { onEngineDone(error, wasStopped); }, Qt::QueuedConnection);
        });
    m_engine->start();
    m_pollTimer->start();
}

void PackageFetcher::stop()
{
    if (m_engine)
        m_engine->stop();
}

void PackageFetcher::poll()
{
    if (!m_engine)
        return;
    const FetchSnapshot s = m_engine->snapshot();
    // Nothing is emitted until the engine has planned the package, so locationChosen and progress
    // wait for the plan.
    if (!s.planned)
        return;
    if (!m_locationSent) {
        m_locationSent = true;
        Q_EMIT locationChosen(m_folder);
    }
    // Never backwards, and never 1 before the package is verified.
    const double fraction = s.expected > 0 ? std::min(0.999, double(s.received) / double(s.expected)) : 0.0;
    // Counts are reported even when the fraction does not rise. For example 500 of 1000 gives 0.5;
    // if expected then grows to 2000, the fraction stays 0.5 but the new counts are emitted.
    const bool changed = s.received != m_received || s.expected != m_expected || fraction > m_fraction;
    m_received = s.received;
    m_expected = s.expected;
    m_fraction = std::max(m_fraction, fraction);
    if (changed)
        Q_EMIT progressChanged(m_received, m_expected, m_fraction);
    double loaded = 0;
    for (const TimeRange &r : s.loaded)
        loaded += r.duration;
    // The summed durations serve as a cheap test for change, and nothing is sent while the total
    // length is unknown.
    if (loaded != m_loadedSeconds && s.expectedSeconds > 0) {
        m_loadedSeconds = loaded;
        Q_EMIT timeRangesLoaded(s.loaded, s.expectedSeconds);
    }
    setWaiting(s.waiting);
}

void PackageFetcher::setWaiting(const TaskWaiting &waiting)
{
    // The next attempt is recomputed at every look; a second either way is no news.
    const bool sameTime = waiting.nextAttempt.isValid() == m_waiting.nextAttempt.isValid()
        && (!waiting.nextAttempt.isValid()
            || std::abs(waiting.nextAttempt.msecsTo(m_waiting.nextAttempt)) < 1500);
    if (waiting.reason == m_waiting.reason && waiting.bytesNeeded == m_waiting.bytesNeeded && sameTime)
        return;
    m_waiting = waiting;
    Q_EMIT waitingChanged(m_waiting);
}

void PackageFetcher::onEngineDone(const DownloadError &error, bool wasStopped)
{
    // The last poll sends the final counts before the engine and its snapshot are gone.
    poll();
    m_pollTimer->stop();
    m_engine.reset();
    setWaiting({});
    // A stopped run ends with stopped alone, never with finished.
    if (wasStopped) {
        Q_EMIT stopped();
        return;
    }
    if (error.isNull()) {
        if (!m_locationSent) {
            m_locationSent = true;
            Q_EMIT locationChosen(m_folder);
        }
        // Success forces a full bar: 990 of 1000 becomes 1000 of 1000 at fraction 1, and received
        // never drops below what was counted.
        m_fraction = 1.0;
        m_received = std::max(m_received, m_expected);
        m_expected = m_received;
        Q_EMIT progressChanged(m_received, m_expected, m_fraction);
    }
    // finished is emitted on failure too, with the error, after the waiting state has been
    // cleared.
    Q_EMIT finished(error);
}

} // namespace orvane::downloads
