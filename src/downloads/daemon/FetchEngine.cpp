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
#include <unistd.h>

Q_LOGGING_CATEGORY(lcFetch, "orvane.downloads")

namespace orvane::downloads {

using namespace std::chrono_literals;

namespace {
constexpr int maxUrlLength = 8192;
}

DownloadError fetchError(const char *domain, int code, const QString &description)
{
    return DownloadError {QString::fromLatin1(domain), code, description};
}

QString shortUrl(const QUrl &url)
{
    return url.toDisplayString(QUrl::RemoveQuery | QUrl::RemoveUserInfo).left(300);
}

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

std::chrono::milliseconds backoffDelay(const FetchOptions &options, int attempt)
{
    const auto base = options.backoffBase.count() * (int64_t(1) << std::min(attempt - 1, 16));
    return std::chrono::milliseconds(std::min<int64_t>(base, options.backoffCap.count()));
}

FetchEngine::FetchEngine(QUrl source, QString folder, FetchOptions options, DoneCallback done)
    : m_source(std::move(source))
    , m_folder(std::move(folder))
    , m_options(options)
    , m_done(std::move(done))
{
    m_limit = std::clamp(m_options.initialConcurrency, 1, std::max(1, m_options.maxConcurrency));
}

FetchEngine::~FetchEngine()
{
    stop();
    if (m_controller.joinable())
        m_controller.join();
}

void FetchEngine::start()
{
    m_controller = std::thread([this] { run(); });
}

void FetchEngine::stop()
{
    m_stop = true;
    std::lock_guard lock(m_mutex);
    for (HttpConnections *http : m_connections)
        http->abort();
    m_changed.notify_all();
}

FetchSnapshot FetchEngine::snapshot() const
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
    s.expected = std::max(known, s.received);
    s.loaded = ranges;
    s.expectedSeconds = timedTotal;
    return s;
}

void FetchEngine::fail(DownloadError e)
{
    throw Failure {std::move(e)};
}

void FetchEngine::run()
{
    DownloadError result;
    try {
        prepareFolder();
        if (!m_manifest.complete) {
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
    const bool stopped = m_stop && !m_manifest.complete;
    if (m_planned && !m_manifest.complete)
        checkpoint(); // keep what is verified so far; the package stays incomplete
    if (stopped)
        result = {};
    else if (!result.isNull())
        qCWarning(lcFetch) << "download of" << shortUrl(m_source) << "failed:" << result.text();
    m_done(result, stopped);
}

FetchJob *FetchEngine::take()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_stop || m_failure || m_remaining == 0)
            return nullptr;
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
        // Grow quickly while all is well: one more transfer for each one that succeeds, until the
        // most at once; after the server pushed back, one more only after a full round.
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
        if (outcome.countsAsAttempt && ++job->attempts >= m_options.maxAttempts) {
            if (!m_failure)
                m_failure = outcome.error;
            break;
        }
        job->notBefore = FetchClock::now() + outcome.delay;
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
        m_ready.push_front(job);
        break;
    }
    m_changed.notify_all();
}

void FetchEngine::worker(HttpConnections *http)
{
    const TransferContext context {m_options, m_folder, m_stop, m_received};
    while (FetchJob *job = take()) {
        const TransferOutcome outcome = SegmentTransfer(*job, *http, context).run();
        release(job, outcome);
    }
}

void FetchEngine::checkpoint()
{
    std::unique_lock lock(m_mutex);
    for (const auto &job : m_jobs) {
        if (job->done && job->finalSize >= 0) {
            m_manifest.files[job->index].size = job->finalSize;
            m_manifest.files[job->index].sha256 = job->finalSha;
        }
    }
    const PackageManifest copy = m_manifest;
    lock.unlock();
    saveManifest(m_folder, copy);
}

void FetchEngine::runPool()
{
    const int workers = std::max(1, m_options.maxConcurrency);
    std::vector<std::unique_ptr<HttpConnections>> connections;
    std::vector<std::thread> threads;
    threads.reserve(size_t(workers));
    {
        std::lock_guard lock(m_mutex);
        for (int i = 0; i < workers; ++i) {
            connections.push_back(std::make_unique<HttpConnections>(HttpConnections::Timeouts {
                10s, std::chrono::duration_cast<std::chrono::milliseconds>(m_options.stallTimeout)}));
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
            m_changed.wait_until(lock, nextCheckpoint);
            if (FetchClock::now() >= nextCheckpoint) {
                lock.unlock();
                checkpoint();
                lock.lock();
                nextCheckpoint = FetchClock::now() + 2s;
            }
        }
        if (m_failure) {
            for (HttpConnections *http : m_connections)
                http->abort();
        }
    }
    for (std::thread &t : threads)
        t.join();
    {
        std::lock_guard lock(m_mutex);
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
        if (!job->done || !info.isFile() || info.size() != job->finalSize || job->finalSha.isEmpty())
            fail(fetchError(ErrorDomain::download, VerificationFailed,
                QStringLiteral("%1 is missing or has the wrong size").arg(job->path)));
        m_manifest.files[job->index].size = job->finalSize;
        m_manifest.files[job->index].sha256 = job->finalSha;
    }
    // On disk for real before the manifest says so; a full disk may only show here.
    for (const auto &job : m_jobs) {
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
        QString problem;
        if (!writeFileAtomically(QDir(m_folder).filePath(relative), text, &problem))
            fail(fetchError(
                ErrorDomain::file, ENOSPC, QStringLiteral("cannot write %1: %2").arg(relative, problem)));
    };
    for (const auto &[path, text] : std::as_const(m_playlistTexts))
        writeText(path, text);
    writeText(QString::fromLatin1(PackageManifest::entryPlaylist), m_masterText);
    m_manifest.complete = true;
    m_manifest.completedAt = QDateTime::currentDateTimeUtc();
    QString saveError;
    if (!saveManifest(m_folder, m_manifest, &saveError)) {
        m_manifest.complete = false;
        fail(fetchError(ErrorDomain::file, ENOSPC,
            QStringLiteral("cannot write the package manifest: %1").arg(saveError)));
    }
}

} // namespace orvane::downloads
