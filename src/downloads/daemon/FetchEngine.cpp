/*
 * Downloads a package into a folder on a controller thread, from start until the done callback.
 * The controller prepares the folder and either plans a repair or plans a full fetch and adopts
 * files already on disk. It then runs a pool of worker threads, each with its own HttpConnections,
 * that take jobs with take() and hand back their outcome with release(). While they work, the
 * controller watches free disk space and journals newly verified files every two seconds. At the
 * end it verifies and fsyncs every file and writes the playlists, then the completed manifest. The
 * ready and waiting queues, concurrency limit, failure and disk state are shared under m_mutex and
 * the m_changed condition, and stop() may be called from any thread.
 */
#include "FetchEngine.h"

#include "HlsError.h"
#include "SegmentTransfer.h"

#include "AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/statvfs.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcFetch, "orvane.downloads")

namespace orvane::downloads {

using namespace std::chrono_literals;

namespace {
// Longest encoded address checkAddress accepts.
constexpr int maxUrlLength = 8192;
}

DownloadError fetchError(const char *domain, int code, const QString &description)
{
    return DownloadError {QString::fromLatin1(domain), code, description};
}

// Drops the query and user info and keeps at most 300 characters, for log lines.
QString shortUrl(const QUrl &url)
{
    return url.toDisplayString(QUrl::RemoveQuery | QUrl::RemoveUserInfo).left(300);
}

// Throws an UnsupportedAddress HlsError for anything other than an http or https address with a
// host, and for an encoded address longer than maxUrlLength.
void checkAddress(const QUrl &url)
{
    if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))
        || url.host().isEmpty())
        throw hls::HlsError(hls::ErrorCode::UnsupportedAddress,
            QStringLiteral("the playlist names an address we do not fetch: %1")
                .arg(url.toDisplayString().left(200)));
    if (url.toEncoded().size() > maxUrlLength)
        throw hls::HlsError(hls::ErrorCode::UnsupportedAddress,
            QStringLiteral("the playlist names an address that is too long"));
}

// True only when an https address leads to one that is not https; both schemes are compared
// without regard to case.
bool isDowngrade(const QUrl &named, const QUrl &by)
{
    return by.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
        && named.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0;
}

// Doubles the base for each attempt from the first, with the exponent held to 0..16, then caps it.
// For example, a 500 ms base at attempt 4 gives 4000 ms, and the result falls between 2000 and
// 4000 ms. The generator is thread_local because each worker thread calls this.
std::chrono::milliseconds backoffDelay(const FetchOptions &options, int attempt)
{
    const auto base = options.backoffBase.count() * (int64_t(1) << std::clamp(attempt - 1, 0, 16));
    const int64_t capped = std::min<int64_t>(base, options.backoffCap.count());
    // Half fixed, half random.
    thread_local std::minstd_rand random(std::random_device {}());
    return std::chrono::milliseconds(capped / 2 + int64_t(random() % uint64_t(capped / 2 + 1)));
}

// Space available to unprivileged writers, as blocks times fragment size; -1 when statvfs fails.
qint64 freeBytes(const QString &folder)
{
    struct statvfs s
    {
    };
    if (::statvfs(QFile::encodeName(folder).constData(), &s) != 0)
        return -1;
    return qint64(s.f_bavail) * qint64(s.f_frsize);
}

// The starting limit is kept within 1..maxConcurrency, so an initial 8 with a maximum of 4 starts
// at 4, and a maximum of 0 still allows 1. Without an explicit deadline, the deadline is now plus
// resourceTimeout.
FetchEngine::FetchEngine(QUrl source, QString folder, FetchOptions options, DoneCallback done)
    : m_source(std::move(source))
    , m_folder(std::move(folder))
    , m_options(options)
    , m_done(std::move(done))
{
    m_limit = std::clamp(m_options.initialConcurrency, 1, std::max(1, m_options.maxConcurrency));
    m_deadline = m_options.deadline.value_or(
        QDateTime::currentDateTimeUtc().addSecs(qint64(m_options.resourceTimeout.count())));
}

// Stops and waits for the controller thread, so m_done has run before the engine goes away.
FetchEngine::~FetchEngine()
{
    stop();
    if (m_controller.joinable())
        m_controller.join();
}

// Must be called only once: assigning a new thread to a std::thread that is still joinable
// terminates the process.
void FetchEngine::start()
{
    m_controller = std::thread([this] { run(); });
}

void FetchEngine::stop()
{
    // Set before taking the lock, so transfers that read the flag see it while the connections are
    // being aborted.
    m_stop = true;
    std::lock_guard lock(m_mutex);
    for (HttpConnections *http : m_connections)
        http->abort();
    m_changed.notify_all();
}

void FetchEngine::retryNow()
{
    std::lock_guard lock(m_mutex);
    wakeWaiting(TaskWaiting::Reason::Network);
}

// The caller holds m_mutex. Each matching job becomes due now with its attempts reset, so backoff
// starts again from the base delay; a playlist wait on the same reason is woken too.
void FetchEngine::wakeWaiting(TaskWaiting::Reason reason)
{
    const auto now = FetchClock::now();
    for (FetchJob *job : m_waiting) {
        if (job->waitingFor == reason) {
            job->notBefore = now;
            job->attempts = 0;
        }
    }
    if (m_playlistWait == reason)
        m_playlistWakeUp = true;
    m_changed.notify_all();
}

FetchSnapshot FetchEngine::snapshot() const
{
    FetchSnapshot s = progress();
    // Waiting state is reported only once the jobs are planned.
    if (s.planned)
        s.waiting = waiting();
    return s;
}

qint64 FetchEngine::remainingBytes() const
{
    const FetchSnapshot s = progress();
    return std::max<qint64>(0, s.expected - s.received);
}

// Adds the known sizes and estimates the unknown ones. For example, 10 jobs with 4 known sizes
// totalling 8 MB count 2 MB for each of the other 6, so 20 MB is expected. With no size known yet,
// each file counts as fallback bytes per second times total seconds over the job count. Finished
// timed jobs are merged into the last range only when they start where it ends.
FetchSnapshot FetchEngine::progress() const
{
    FetchSnapshot s;
    s.planned = m_planned;
    if (!s.planned)
        return s;
    s.received = m_received;
    qint64 known = 0;
    int knownCount = 0;
    int unknownCount = 0;
    double timedTotal = 0;
    QList<TimeRange> ranges;
    for (const auto &job : m_jobs) {
        const qint64 size = job->expectedSize;
        if (size >= 0) {
            known += size;
            ++knownCount;
        } else {
            ++unknownCount;
        }
        if (job->timed) {
            timedTotal += job->duration;
            if (job->done) {
                if (!ranges.isEmpty()
                    && std::abs(ranges.last().start + ranges.last().duration - job->start) < 1e-6)
                    ranges.last().duration += job->duration;
                else
                    ranges.append(TimeRange {job->start, job->duration});
            }
        }
    }
    // Sizes become known one response at a time; until then the files seen so far (or the
    // variant's bit rate) stand in for the rest.
    if (unknownCount > 0) {
        const double perFile = knownCount > 0
            ? double(known) / knownCount
            : m_fallbackBytesPerSecond * timedTotal / std::max<size_t>(1, m_jobs.size());
        known += qint64(perFile * unknownCount);
    }
    // Never less than what has already arrived.
    s.expected = std::max(known, s.received);
    s.loaded = ranges;
    s.expectedSeconds = timedTotal;
    return s;
}

TaskWaiting FetchEngine::waiting() const
{
    std::lock_guard lock(m_mutex);
    TaskWaiting w;
    // A full disk outranks any network or server wait.
    if (m_diskFull) {
        w.reason = TaskWaiting::Reason::DiskFull;
        w.bytesNeeded = m_diskBytesNeeded;
        w.nextAttempt = m_nextDiskCheck;
        return w;
    }
    auto earliest = FetchClock::time_point::max();
    if (m_playlistWait != TaskWaiting::Reason::None) {
        w.reason = m_playlistWait;
        earliest = m_playlistNextAttempt;
    } else {
        // Waiting: the last thing that happened was a failure, and no bytes have come since.
        constexpr qint64 flowing = 64 * 1024;
        // Once more than 64 KiB has arrived since the last failure, the download counts as flowing
        // again and not as waiting; the same holds when no job is queued for retry.
        if (m_lastFailure == TaskWaiting::Reason::None || m_waiting.empty()
            || m_received - m_receivedAtFailure > flowing)
            return w;
        w.reason = m_lastFailure;
        for (const FetchJob *job : m_waiting)
            earliest = std::min(earliest, job->notBefore);
    }
    if (earliest != FetchClock::time_point::max()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - FetchClock::now());
        // The steady-clock wait is turned into a wall-clock time, never in the past.
        w.nextAttempt = QDateTime::currentDateTimeUtc().addMSecs(std::max<qint64>(0, left.count()));
    }
    return w;
}

// Called from release under m_mutex; remembers how much had arrived, so waiting() can tell whether
// bytes came afterwards.
void FetchEngine::noteFailure(TaskWaiting::Reason reason)
{
    m_lastFailure = reason;
    m_receivedAtFailure = m_received;
}

// Delays are clipped to one second past the deadline. For example, with the deadline 5 s away, a
// 30 s delay becomes 6 s; once the deadline is more than a second past, the delay is 0.
std::chrono::milliseconds FetchEngine::untilDeadline(std::chrono::milliseconds delay) const
{
    // One more attempt right at the deadline, never a wait past it.
    const qint64 left = QDateTime::currentDateTimeUtc().msecsTo(m_deadline) + 1000;
    return std::clamp(delay, 0ms, std::chrono::milliseconds(std::max<qint64>(0, left)));
}

// Returns true at once when the needed bytes plus spaceMargin are free. Otherwise it records the
// shortfall for waiting(), sleeps one check interval or until stop, and returns false, except when
// free space cannot be read, which returns true so the caller tries again.
bool FetchEngine::waitForSpace(qint64 needed)
{
    const qint64 available = freeBytes(m_folder);
    const qint64 wanted = needed + spaceMargin;
    if (available >= wanted)
        return true;
    std::unique_lock lock(m_mutex);
    m_diskBytesNeeded = available < 0 ? 0 : wanted - available;
    m_nextDiskCheck = QDateTime::currentDateTimeUtc().addMSecs(m_options.diskCheckInterval.count());
    m_changed.wait_for(lock, m_options.diskCheckInterval, [&] { return bool(m_stop); });
    // A volume whose free space cannot be read is simply tried again.
    return available < 0 && !m_stop;
}

// Retries a write that failed only for lack of space. The write fails for good when stopped, when
// free space is unreadable or already sufficient (so space was not the cause), or when the
// deadline has passed. While it waits, m_diskFull parks the workers in take().
void FetchEngine::writeOrWait(
    const QString &relative, qint64 size, const std::function<bool(QString *)> &write)
{
    for (;;) {
        QString problem;
        if (write(&problem))
            return;
        if (m_stop)
            fail(fetchError(ErrorDomain::download, Cancelled, QStringLiteral("stopped")));
        const qint64 available = freeBytes(m_folder);
        if (available < 0 || available >= size + spaceMargin || pastDeadline())
            fail(fetchError(
                ErrorDomain::file, ENOSPC, QStringLiteral("cannot write %1: %2").arg(relative, problem)));
        {
            std::lock_guard lock(m_mutex);
            m_diskFull = true;
        }
        // Loops until space appears or stop is set; after a stop, the next failed write ends with
        // Cancelled.
        while (!waitForSpace(size) && !m_stop) { }
        std::lock_guard lock(m_mutex);
        m_diskFull = false;
    }
}

bool FetchEngine::pastDeadline() const
{
    return QDateTime::currentDateTimeUtc() >= m_deadline;
}

DownloadError FetchEngine::gaveUp(DownloadError last) const
{
    last.description += QStringLiteral(" (still failing at the download's deadline, %1)")
                            .arg(m_deadline.toString(Qt::ISODate));
    return last;
}

// Thrown and caught in run(), so any step can end the download from deep in the call chain.
void FetchEngine::fail(DownloadError e)
{
    throw Failure {std::move(e)};
}

// Either repairs, or fetches a package that is not yet complete, or finds it already complete and
// does nothing. Any Failure or HlsError becomes the result passed to m_done on this thread.
void FetchEngine::run()
{
    DownloadError result;
    try {
        prepareFolder();
        if (m_options.repair) {
            planRepair();
            m_planned = true;
            runPool();
            if (!m_stop)
                verifyAndFinish();
        } else if (!m_manifest.complete) {
            plan();
            adoptFilesOnDisk();
            m_planned = true;
            runPool();
            if (!m_stop)
                verifyAndFinish();
        } else {
            m_planned = true;
        }
    } catch (const Failure &f) {
        result = f.error;
    } catch (const hls::HlsError &e) {
        result = fetchError(ErrorDomain::hls, int(e.code()), e.message());
    }
    // A stop counts only if the package did not get completed before it.
    const bool stopped = m_stop && !m_manifest.complete;
    if (m_planned && !m_manifest.complete)
        checkpoint(); // keep what is verified so far; the package stays incomplete
    // A stop is reported with an empty error and the stopped flag rather than as a failure.
    if (stopped)
        result = {};
    else if (!result.isNull())
        qCWarning(lcFetch) << "download of" << shortUrl(m_source) << "failed:" << result.text();
    m_done(result, stopped);
}

// Blocks until a job may run, and returns null once stopped, failed or with every job done. Due
// jobs move from waiting to ready, and a job is handed out only while fewer than m_limit are
// active. Otherwise it sleeps until the earliest retry time or a notification.
FetchJob *FetchEngine::take()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_stop || m_failure || m_remaining == 0)
            return nullptr;
        if (m_diskFull) {
            m_changed.wait(lock); // the controller watches the free space
            continue;
        }
        const auto now = FetchClock::now();
        auto earliest = FetchClock::time_point::max();
        for (auto it = m_waiting.begin(); it != m_waiting.end();) {
            if ((*it)->notBefore <= now) {
                m_ready.push_back(*it);
                it = m_waiting.erase(it);
            } else {
                earliest = std::min(earliest, (*it)->notBefore);
                ++it;
            }
        }
        if (!m_ready.empty() && m_active < m_limit) {
            FetchJob *job = m_ready.front();
            m_ready.pop_front();
            ++m_active;
            return job;
        }
        if (earliest == FetchClock::time_point::max())
            m_changed.wait(lock);
        else
            m_changed.wait_until(lock, earliest);
    }
}

void FetchEngine::release(FetchJob *job, const TransferOutcome &outcome)
{
    std::lock_guard lock(m_mutex);
    --m_active;
    switch (outcome.kind) {
    case TransferOutcome::Done:
        job->done = true;
        --m_remaining;
        // One answer got through: whatever waits for the network need not wait any longer.
        if (!m_waiting.empty())
            wakeWaiting(TaskWaiting::Reason::Network);
        // Grow quickly while all is well: one more transfer for each one that succeeds, until the
        // most at once; after the server pushed back, one more only after a full round.
        m_lastFailure = TaskWaiting::Reason::None;
        // Unthrottled, every success raises the limit by one; once throttled with a limit of 6, it
        // takes 6 successes in a row to reach 7.
        if (++m_successStreak >= (m_throttled ? m_limit : 1) && m_limit < m_options.maxConcurrency) {
            ++m_limit;
            m_successStreak = 0;
        }
        break;
    case TransferOutcome::Retry:
        if (outcome.throttled) {
            // Multiplicative decrease when the server pushes back or transfers stall.
            m_limit = std::max(2, m_limit / 2);
            m_successStreak = 0;
            m_throttled = true;
        }
        job->lastError = outcome.error;
        job->waitingFor = outcome.reason;
        // Repeated refusals of one job fail the whole download; only the first failure is kept.
        if (outcome.refusal && ++job->refusals >= m_options.refusalsBeforeFailing) {
            if (!m_failure)
                m_failure = outcome.error;
            break;
        }
        if ((outcome.countsAsAttempt || outcome.reason == TaskWaiting::Reason::DiskFull) && pastDeadline()) {
            if (!m_failure)
                m_failure = gaveUp(outcome.error);
            break;
        }
        if (outcome.countsAsAttempt)
            ++job->attempts;
        // The controller's loop in runPool picks this up and starts checking free space at once.
        if (outcome.reason == TaskWaiting::Reason::DiskFull && !m_diskFull) {
            m_diskFull = true;
            m_diskError = outcome.error;
            m_nextDiskCheck = QDateTime::currentDateTimeUtc();
        }
        // A connection closed between requests, or a range asked again at once, is no wait.
        if (outcome.countsAsAttempt && outcome.delay > 0ms)
            noteFailure(outcome.reason);
        job->notBefore = FetchClock::now() + untilDeadline(outcome.delay);
        m_waiting.push_back(job);
        if (outcome.countsAsAttempt)
            qCInfo(lcFetch) << "retrying" << job->path << "in" << outcome.delay.count()
                            << "ms:" << outcome.error.text();
        break;
    case TransferOutcome::Fatal:
        if (!m_failure)
            m_failure = outcome.error;
        break;
    case TransferOutcome::Stopped:
        // m_active was already decremented above, and the job goes to the front so it is the next
        // taken.
        m_ready.push_front(job);
        break;
    }
    m_changed.notify_all();
}

void FetchEngine::worker(HttpConnections *http)
{
    // Each worker uses its own connection set; the loop ends when take() returns null.
    const TransferContext context {m_options, m_folder, m_stop, m_received};
    while (FetchJob *job = take()) {
        const TransferOutcome outcome = SegmentTransfer(*job, *http, context).run();
        release(job, outcome);
    }
}

// Journals only files that are done, have a final size and are not yet recorded. They are marked
// recorded only after the append succeeds, so a failed append is retried at the next checkpoint.
void FetchEngine::checkpoint()
{
    // Only what was verified since the last checkpoint is written: a film of thousands of
    // segments is not listed again every few seconds.
    QList<PackageFile> verified;
    std::vector<size_t> indexes;
    {
        std::lock_guard lock(m_mutex);
        for (size_t i = 0; i < m_jobs.size(); ++i) {
            const FetchJob &job = *m_jobs[i];
            if (m_recorded[i] || !job.done || job.finalSize < 0)
                continue;
            PackageFile &f = m_manifest.files[job.index];
            f.size = job.finalSize;
            f.sha256 = job.finalSha;
            verified.append(f);
            indexes.push_back(i);
        }
    }
    if (verified.isEmpty())
        return;
    if (appendToJournal(m_folder, verified)) {
        for (size_t i : indexes)
            m_recorded[i] = true;
    }
}

void FetchEngine::runPool()
{
    // One worker and one connection set per allowed concurrent transfer, although m_limit decides
    // how many run at once.
    const int workers = std::max(1, m_options.maxConcurrency);
    std::vector<std::unique_ptr<HttpConnections>> connections;
    std::vector<std::thread> threads;
    threads.reserve(size_t(workers));
    {
        std::lock_guard lock(m_mutex);
        for (int i = 0; i < workers; ++i) {
            connections.push_back(std::make_unique<HttpConnections>(HttpConnections::Timeouts {
                10s, std::chrono::duration_cast<std::chrono::milliseconds>(m_options.stallTimeout)}));
            // Registered under the lock so stop() can abort them; a stop that came first aborts
            // them at once.
            m_connections.push_back(connections.back().get());
            if (m_stop)
                connections.back()->abort();
        }
    }
    for (int i = 0; i < workers; ++i)
        threads.emplace_back([this, http = connections[size_t(i)].get()] { worker(http); });

    // Checkpoints let a later run trust what this one verified without reading it again.
    auto nextCheckpoint = FetchClock::now() + 2s;
    {
        std::unique_lock lock(m_mutex);
        while (!(m_stop || m_failure || m_remaining == 0)) {
            // A disk still full at the deadline ends the download with the disk error.
            if (m_diskFull && pastDeadline()) {
                m_failure = gaveUp(m_diskError);
                break;
            }
            if (m_diskFull) {
                // waitForSpace locks m_mutex itself, so the lock is released around the call.
                lock.unlock();
                const bool space = waitForSpace(remainingBytes());
                lock.lock();
                if (space) {
                    m_diskFull = false;
                    wakeWaiting(TaskWaiting::Reason::DiskFull);
                }
                continue;
            }
            // Wakes on any change or when the next checkpoint is due.
            m_changed.wait_until(lock, nextCheckpoint);
            if (FetchClock::now() >= nextCheckpoint) {
                lock.unlock();
                checkpoint();
                lock.lock();
                nextCheckpoint = FetchClock::now() + 2s;
            }
        }
        if (m_failure) {
            // Aborting unblocks workers stuck in transfers, so the joins below can finish.
            for (HttpConnections *http : m_connections)
                http->abort();
        }
    }
    for (std::thread &t : threads)
        t.join();
    {
        std::lock_guard lock(m_mutex);
        // Unregistered before the connections are destroyed at the end of this function, so stop()
        // never touches a freed object.
        for (auto &c : connections)
            std::erase(m_connections, c.get());
    }
    if (m_failure)
        fail(*m_failure);
}

void FetchEngine::verifyAndFinish()
{
    // Every planned file is on disk under its final name with the size it was verified at.
    for (const auto &job : m_jobs) {
        const QFileInfo info(QDir(m_folder).filePath(job->path));
        // A job fails the check if it is not done, has no digest, or has a different size on disk.
        if (!job->done || !info.isFile() || info.size() != job->finalSize || job->finalSha.isEmpty())
            fail(fetchError(ErrorDomain::download, VerificationFailed,
                QStringLiteral("%1 is missing or has the wrong size").arg(job->path)));
        m_manifest.files[job->index].size = job->finalSize;
        m_manifest.files[job->index].sha256 = job->finalSha;
    }
    // On disk for real before the manifest says so; a full disk may only show here.
    for (const auto &job : m_jobs) {
        // Each file is fsynced before the manifest may call it complete; a failure to open or sync
        // fails with its errno.
        const int fd
            = ::open(QFile::encodeName(QDir(m_folder).filePath(job->path)).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            const int code = errno;
            if (fd >= 0)
                ::close(fd);
            fail(fetchError(ErrorDomain::file, code,
                QStringLiteral("cannot write %1: %2")
                    .arg(job->path, QString::fromLocal8Bit(strerror(code)))));
        }
        ::close(fd);
    }
    auto writeText = [&](const QString &relative, const QByteArray &text) {
        writeOrWait(relative, text.size(), [&](QString *problem) {
            return writeFileAtomically(QDir(m_folder).filePath(relative), text, problem, packageFileMode);
        });
    };
    // A repair asks for no playlist: the package's own stay as they are.
    if (!m_options.repair) {
        for (const auto &[path, text] : std::as_const(m_playlistTexts))
            writeText(path, text);
        // The entry playlist is written after the variant playlists it names.
        writeText(QString::fromLatin1(PackageManifest::entryPlaylist), m_masterText);
    }
    PackageManifest complete = m_manifest;
    complete.complete = true;
    complete.completedAt = QDateTime::currentDateTimeUtc();
    // The completed manifest is written last, then the journal is removed, and only then is the
    // in-memory manifest marked complete.
    writeOrWait(QString::fromLatin1(PackageManifest::fileName), complete.toJson().size(),
        [&](QString *problem) { return saveManifest(m_folder, complete, problem); });
    removeJournal(m_folder);
    m_manifest = complete;
}

} // namespace orvane::downloads
