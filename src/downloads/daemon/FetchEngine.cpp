#include "FetchEngine.h"

#include "HlsError.h"
#include "Playlist.h"

#include "AtomicFile.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QScopeGuard>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcFetch, "orvane.downloads")

namespace orvane::downloads {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr qint64 maxPlaylistBytes = 16 * 1024 * 1024;
constexpr int maxUrlLength = 8192;
constexpr int maxRedirects = 5;
constexpr size_t writeBufferBytes = 128 * 1024;
// A transfer slower than this over a whole stall window counts as stalled (a drip is no progress).
constexpr qint64 minimumBytesPerStallWindow = 16 * 1024;

DownloadError error(const char *domain, int code, const QString &description)
{
    return DownloadError {QString::fromLatin1(domain), code, description};
}

QString shortUrl(const QUrl &url)
{
    return url.toDisplayString(QUrl::RemoveQuery | QUrl::RemoveUserInfo).left(300);
}

// Local names come from indexes and a fixed list of media extensions, never from the URI itself.
QString extensionFor(const QUrl &url, const QStringList &allowed, const QString &fallback)
{
    const QString suffix = QFileInfo(url.path()).suffix().toLower();
    return allowed.contains(suffix) ? suffix : fallback;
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

class Sha256
{
public:
    Sha256() { reset(); }
    ~Sha256() { EVP_MD_CTX_free(m_ctx); }
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void reset()
    {
        if (!m_ctx)
            m_ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr);
        bytes = 0;
    }
    void add(const char *data, size_t n)
    {
        EVP_DigestUpdate(m_ctx, data, n);
        bytes += qint64(n);
    }
    QByteArray hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_MD_CTX *copy = EVP_MD_CTX_new();
        EVP_MD_CTX_copy_ex(copy, m_ctx);
        EVP_DigestFinal_ex(copy, digest, &length);
        EVP_MD_CTX_free(copy);
        return QByteArray(reinterpret_cast<char *>(digest), int(length)).toHex();
    }
    qint64 bytes = 0;

private:
    EVP_MD_CTX *m_ctx = nullptr;
};

// Hashes the first `length` bytes of a file; false when it cannot be read that far.
bool hashFile(const QString &path, qint64 length, Sha256 &sha)
{
    sha.reset();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray buffer(int(writeBufferBytes), Qt::Uninitialized);
    while (sha.bytes < length) {
        const qint64 n = file.read(buffer.data(), std::min<qint64>(buffer.size(), length - sha.bytes));
        if (n <= 0)
            return false;
        sha.add(buffer.constData(), size_t(n));
    }
    return true;
}

} // namespace

struct FetchEngine::Job
{
    int index = 0; // into the manifest's files
    QUrl url;
    qint64 rangeOffset = -1;
    qint64 rangeLength = -1;
    QString path; // relative
    bool timed = false; // a segment of the main variant: counts for the loaded time ranges
    double start = 0;
    double duration = 0;

    // Owned by the worker holding the job, or by the controller under the mutex.
    int attempts = 0;
    int quietRetries = 0;
    Clock::time_point notBefore;
    QByteArray etag;
    Sha256 sha;
    DownloadError lastError;
    std::atomic<qint64> expectedSize {-1};
    std::atomic<qint64> onDisk {0};
    std::atomic<bool> done {false};
    qint64 finalSize = -1;
    QByteArray finalSha;

    bool ranged() const { return rangeOffset >= 0; }
};

struct FetchEngine::Outcome
{
    enum Kind { Done, Retry, Fatal, Stopped } kind = Done;
    DownloadError error;
    std::chrono::milliseconds delay {0};
    bool throttled = false; // the server or the path asks us to slow down
    bool countsAsAttempt = true;
};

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
        result = error(ErrorDomain::hls, int(e.code()), e.message());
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

void FetchEngine::prepareFolder()
{
    QDir dir(m_folder);
    if (!dir.mkpath(QStringLiteral(".")))
        fail(error(ErrorDomain::download, PackageFolderUnusable,
            QStringLiteral("cannot create the package folder %1").arg(m_folder)));
    if (std::optional<PackageManifest> existing = loadManifest(m_folder)) {
        if (existing->source != m_source)
            fail(error(ErrorDomain::download, PackageFolderUnusable,
                QStringLiteral("%1 holds the package of another address").arg(m_folder)));
        m_manifest = *existing;
        return;
    }
    // Never mix our files into a folder that holds something else.
    const QStringList entries = dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString &entry : entries) {
        if (!entry.startsWith(QLatin1String(PackageManifest::fileName)))
            fail(error(ErrorDomain::download, PackageFolderUnusable,
                QStringLiteral("%1 is not empty and holds no package").arg(m_folder)));
    }
    m_manifest = PackageManifest {};
    m_manifest.source = m_source;
    m_manifest.createdAt = QDateTime::currentDateTimeUtc();
}

QByteArray FetchEngine::fetchPlaylist(const QUrl &firstUrl)
{
    HttpConnections http(
        {10s, std::chrono::duration_cast<std::chrono::milliseconds>(m_options.stallTimeout)});
    {
        std::lock_guard lock(m_mutex);
        if (m_stop)
            fail(error(ErrorDomain::download, Cancelled, QStringLiteral("stopped")));
        m_connections.push_back(&http);
    }
    auto unregister = qScopeGuard([&] {
        std::lock_guard lock(m_mutex);
        std::erase(m_connections, &http);
    });
    QUrl url = firstUrl;
    int redirects = 0;
    for (int attempt = 1;; ++attempt) {
        checkAddress(url);
        QByteArray body;
        bool tooLarge = false;
        const HttpOutcome outcome = http.get(
            url, -1, -1, {}, [](const HttpResponseHead &h) { return h.status == 200; },
            [&](const char *data, size_t n) {
                body.append(data, qsizetype(n));
                tooLarge = body.size() > maxPlaylistBytes;
                return !tooLarge && !m_stop;
            });
        if (m_stop)
            fail(error(ErrorDomain::download, Cancelled, QStringLiteral("stopped")));
        if (tooLarge)
            fail(error(ErrorDomain::hls, int(hls::ErrorCode::NotAPlaylist),
                QStringLiteral("%1 is too large to be a playlist").arg(shortUrl(url))));
        const int status = outcome.head ? outcome.head->status : 0;
        DownloadError last;
        std::chrono::milliseconds delay = backoff(attempt);
        if (outcome.error == TransportError::None && status == 200) {
            return body;
        } else if (outcome.error == TransportError::None && status >= 300 && status < 400
            && !outcome.head->location.isEmpty()) {
            const QUrl next = url.resolved(QUrl::fromEncoded(outcome.head->location));
            if (++redirects > maxRedirects
                || (url.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https")))
                fail(error(ErrorDomain::network, TooManyRedirects,
                    QStringLiteral("refused redirect from %1").arg(shortUrl(url))));
            url = next;
            --attempt;
            continue;
        } else if (outcome.error == TransportError::None) {
            last = error(ErrorDomain::http, status,
                QStringLiteral("%1 answered HTTP %2").arg(shortUrl(url)).arg(status));
            const bool transient = status == 408 || status == 429 || status >= 500;
            if (!transient)
                fail(last);
            if (outcome.head->retryAfterSeconds >= 0)
                delay = std::min<std::chrono::milliseconds>(
                    std::chrono::seconds(outcome.head->retryAfterSeconds), m_options.retryAfterCap);
        } else if (outcome.error == TransportError::SecureConnectionFailed) {
            fail(error(ErrorDomain::network, SecureConnectionFailed,
                QStringLiteral("secure connection to %1 failed").arg(url.host())));
        } else {
            last = error(ErrorDomain::network,
                outcome.error == TransportError::CannotConnect ? CannotConnect : ConnectionLost,
                QStringLiteral("could not load %1").arg(shortUrl(url)));
        }
        if (attempt >= m_options.maxAttempts)
            fail(last);
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, delay, [&] { return bool(m_stop); });
    }
}

void FetchEngine::plan()
{
    using namespace hls;
    m_masterText = fetchPlaylist(m_source);
    const Playlist top = parsePlaylist(m_masterText, m_source);

    MasterPlaylist master;
    Variant chosen;
    if (top.media) {
        chosen.uri = m_source;
        master.variants.append(chosen);
    } else {
        master = *top.master;
        // The requested peak bit rate names its variant; otherwise the best picture.
        std::optional<Variant> pick;
        auto better = [](const Variant &a, const std::optional<Variant> &b) {
            return !b || a.bandwidth > b->bandwidth;
        };
        if (m_options.peakBitRate) {
            for (const Variant &v : master.variants) {
                if (v.bandwidth == *m_options.peakBitRate)
                    pick = v;
            }
            if (!pick)
                fail(error(ErrorDomain::hls, int(ErrorCode::NoPlayableVariant),
                    QStringLiteral("the programme has no variant with a peak bit rate of %1")
                        .arg(*m_options.peakBitRate)));
        } else {
            for (const Variant &v : master.variants) {
                if (v.hasVideo() && better(v, pick))
                    pick = v;
            }
            for (const Variant &v : master.variants) {
                if (!pick && better(v, pick))
                    pick = v;
            }
        }
        chosen = *pick;
    }
    m_manifest.requestedPeakBitRate = m_options.peakBitRate;
    m_manifest.variant = PackageVariant {
        chosen.bandwidth, chosen.averageBandwidth.value_or(0), chosen.resolution, chosen.codecs, chosen.uri};
    m_fallbackBytesPerSecond = double(chosen.averageBandwidth.value_or(chosen.bandwidth)) / 8.0;

    struct Source
    {
        QString folder;
        QUrl url;
        bool subtitles = false;
    };
    QList<Source> sources {{QStringLiteral("video"), chosen.uri, false}};
    MasterPlaylist local;
    local.version = master.version;
    local.independentSegments = master.independentSegments;
    int audioIndex = 0, subtitleIndex = 0;
    for (const Rendition &r : master.renditions) {
        Rendition copy = r;
        const bool audio = r.type == Rendition::Type::Audio && r.groupId == chosen.audioGroup;
        const bool subtitles = r.type == Rendition::Type::Subtitles && r.groupId == chosen.subtitlesGroup;
        const bool captions = r.type == Rendition::Type::ClosedCaptions && r.groupId == chosen.closedCaptions;
        if (!audio && !subtitles && !captions)
            continue;
        if (r.uri && (audio || subtitles)) {
            const QString folder = audio ? QStringLiteral("audio%1").arg(++audioIndex)
                                         : QStringLiteral("subtitles%1").arg(++subtitleIndex);
            sources.append({folder, *r.uri, subtitles});
            copy.uri = QUrl(folder + QStringLiteral("/index.m3u8"));
        }
        local.renditions.append(copy);
    }
    Variant localVariant = chosen;
    localVariant.uri = QUrl(QStringLiteral("video/index.m3u8"));
    if (localVariant.bandwidth <= 0)
        localVariant.bandwidth = 1;
    local.variants = {localVariant};
    m_masterText = writeMasterPlaylist(local);

    static const QStringList segmentExtensions
        = {"ts", "m4s", "mp4", "m4v", "m4a", "aac", "ac3", "eac3", "mp3", "vtt"};
    static const QStringList initExtensions = {"mp4", "m4s", "m4v", "m4a"};
    m_playlistTexts.clear();
    QList<PackageFile> files;
    bool first = true;
    for (const Source &source : std::as_const(sources)) {
        checkAddress(source.url);
        MediaPlaylist media = parseMediaPlaylist(fetchPlaylist(source.url), source.url);
        requirePlayableOffline(media);
        if (first)
            m_manifest.duration = media.duration();
        QHash<QString, QString> keys; // remote key address -> local name
        QList<QPair<InitSection, QString>> inits;
        double start = 0;
        int index = 0;
        for (Segment &s : media.segments) {
            checkAddress(s.uri);
            const QString fallback = source.subtitles
                ? QStringLiteral("vtt")
                : (s.initSection ? QStringLiteral("m4s") : QStringLiteral("ts"));
            const QString name = QStringLiteral("%1/%2.%3")
                                     .arg(source.folder)
                                     .arg(index, 5, 10, QLatin1Char('0'))
                                     .arg(extensionFor(s.uri, segmentExtensions, fallback));
            PackageFile f {
                name, s.uri, s.byteRange ? s.byteRange->offset : -1, s.byteRange ? s.byteRange->length : -1};
            files.append(f);
            auto job = std::make_unique<Job>();
            job->timed = first;
            job->start = start;
            job->duration = s.duration;
            m_jobs.push_back(std::move(job));
            start += s.duration;

            if (s.initSection) {
                auto it = std::find_if(
                    inits.begin(), inits.end(), [&](const auto &p) { return p.first == *s.initSection; });
                QString initName;
                if (it == inits.end()) {
                    checkAddress(s.initSection->uri);
                    initName
                        = QStringLiteral("init%1.%2")
                              .arg(inits.size())
                              .arg(extensionFor(s.initSection->uri, initExtensions, QStringLiteral("mp4")));
                    inits.append({*s.initSection, initName});
                    const auto &r = s.initSection->byteRange;
                    files.append({source.folder + u'/' + initName, s.initSection->uri, r ? r->offset : -1,
                        r ? r->length : -1});
                    m_jobs.push_back(std::make_unique<Job>());
                } else {
                    initName = it->second;
                }
                s.initSection = InitSection {QUrl(initName), std::nullopt};
            }
            if (s.key && s.key->method != Key::Method::None) {
                const QString remote = QString::fromUtf8(s.key->uri.toEncoded());
                if (!keys.contains(remote)) {
                    checkAddress(s.key->uri);
                    // ffmpeg opens local keys only under a common media extension.
                    const QString keyName = QStringLiteral("key%1.key.ts").arg(keys.size());
                    keys.insert(remote, keyName);
                    files.append({source.folder + u'/' + keyName, s.key->uri, -1, -1});
                    m_jobs.push_back(std::make_unique<Job>());
                }
                s.key->uri = QUrl(keys.value(remote));
            }
            s.uri = QUrl(name.section(u'/', 1));
            s.byteRange.reset();
            ++index;
        }
        media.type = MediaPlaylist::Type::Vod;
        media.endList = true;
        m_playlistTexts.append({source.folder + QStringLiteral("/index.m3u8"), writeMediaPlaylist(media)});
        first = false;
    }

    // Keep what earlier runs verified, for files that still come from the same place.
    QHash<QString, PackageFile> previous;
    for (const PackageFile &f : std::as_const(m_manifest.files))
        previous.insert(f.path, f);
    for (int i = 0; i < files.size(); ++i) {
        PackageFile &f = files[i];
        const PackageFile old = previous.value(f.path);
        if (!old.path.isEmpty() && old.url == f.url && old.rangeOffset == f.rangeOffset
            && old.rangeLength == f.rangeLength) {
            f.size = old.size;
            f.sha256 = old.sha256;
        } else if (!old.path.isEmpty()) {
            QFile::remove(QDir(m_folder).filePath(f.path));
            QFile::remove(QDir(m_folder).filePath(f.path + QStringLiteral(".part")));
        }
        Job &job = *m_jobs[size_t(i)];
        job.index = i;
        job.url = f.url;
        job.rangeOffset = f.rangeOffset;
        job.rangeLength = f.rangeLength;
        job.path = f.path;
        if (f.rangeLength >= 0)
            job.expectedSize = f.rangeLength;
    }
    m_manifest.files = files;
    m_manifest.complete = false;
    for (const Source &source : std::as_const(sources))
        QDir(m_folder).mkpath(source.folder);
    QString saveError;
    if (!saveManifest(m_folder, m_manifest, &saveError))
        fail(error(ErrorDomain::file, ENOSPC,
            QStringLiteral("cannot write the package manifest: %1").arg(saveError)));
}

void FetchEngine::adoptFilesOnDisk()
{
    for (auto &jobPtr : m_jobs) {
        Job &job = *jobPtr;
        PackageFile &f = m_manifest.files[job.index];
        const QString finalPath = QDir(m_folder).filePath(job.path);
        const QFileInfo finalInfo(finalPath);
        if (finalInfo.isFile()) {
            // Final names are given only to verified files; an unrecorded one is hashed again.
            const qint64 size = finalInfo.size();
            if (f.size != size || f.sha256.isEmpty()) {
                if (!hashFile(finalPath, size, job.sha)) {
                    QFile::remove(finalPath);
                    continue;
                }
                f.size = size;
                f.sha256 = job.sha.hex();
            }
            job.finalSize = f.size;
            job.finalSha = f.sha256;
            job.expectedSize = size;
            job.onDisk = size;
            job.done = true;
            m_received += size;
            continue;
        }
        f.size = -1;
        f.sha256.clear();
        const QFileInfo part(finalPath + QStringLiteral(".part"));
        if (part.isFile()) {
            job.onDisk = part.size();
            m_received += part.size();
        }
    }
    std::lock_guard lock(m_mutex);
    m_remaining = 0;
    for (auto &job : m_jobs) {
        if (!job->done) {
            m_ready.push_back(job.get());
            ++m_remaining;
        }
    }
}

std::chrono::milliseconds FetchEngine::backoff(int attempt) const
{
    const auto base = m_options.backoffBase.count() * (int64_t(1) << std::min(attempt - 1, 16));
    return std::chrono::milliseconds(std::min<int64_t>(base, m_options.backoffCap.count()));
}

FetchEngine::Job *FetchEngine::take()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_stop || m_failure || m_remaining == 0)
            return nullptr;
        const auto now = Clock::now();
        auto earliest = Clock::time_point::max();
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
            Job *job = m_ready.front();
            m_ready.pop_front();
            ++m_active;
            return job;
        }
        if (earliest == Clock::time_point::max())
            m_changed.wait(lock);
        else
            m_changed.wait_until(lock, earliest);
    }
}

void FetchEngine::release(Job *job, const Outcome &outcome)
{
    std::lock_guard lock(m_mutex);
    --m_active;
    switch (outcome.kind) {
    case Outcome::Done:
        job->done = true;
        --m_remaining;
        // Grow quickly while all is well: one more transfer for each one that succeeds, until the
        // most at once; after the server pushed back, one more only after a full round.
        if (++m_successStreak >= (m_throttled ? m_limit : 1) && m_limit < m_options.maxConcurrency) {
            ++m_limit;
            m_successStreak = 0;
        }
        break;
    case Outcome::Retry:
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
        job->notBefore = Clock::now() + outcome.delay;
        m_waiting.push_back(job);
        if (outcome.countsAsAttempt)
            qCInfo(lcFetch) << "retrying" << job->path << "in" << outcome.delay.count()
                            << "ms:" << outcome.error.text();
        break;
    case Outcome::Fatal:
        if (!m_failure)
            m_failure = outcome.error;
        break;
    case Outcome::Stopped:
        m_ready.push_front(job);
        break;
    }
    m_changed.notify_all();
}

FetchEngine::Outcome FetchEngine::transfer(Job &job, HttpConnections &http)
{
    const QString finalPath = QDir(m_folder).filePath(job.path);
    const QString partPath = finalPath + QStringLiteral(".part");
    const QByteArray partPathBytes = QFile::encodeName(partPath);
    int fd = ::open(partPathBytes.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return {Outcome::Fatal,
            error(ErrorDomain::file, errno,
                QStringLiteral("cannot write %1: %2")
                    .arg(job.path, QString::fromLocal8Bit(strerror(errno))))};
    auto closeFd = qScopeGuard([&] {
        if (fd >= 0)
            ::close(fd);
    });
    struct stat st
    {
    };
    ::fstat(fd, &st);
    qint64 have = st.st_size;
    m_received += have - job.onDisk.exchange(have);
    if (job.sha.bytes != have && !hashFile(partPath, have, job.sha)) {
        have = 0;
        ::ftruncate(fd, 0);
        job.sha.reset();
    }
    auto restartFile = [&] {
        ::ftruncate(fd, 0);
        m_received -= job.onDisk.exchange(0);
        job.sha.reset();
        have = 0;
    };

    const qint64 wanted = job.ranged() ? job.rangeLength : job.expectedSize.load();
    if (wanted >= 0 && have > wanted)
        restartFile();
    if (wanted >= 0 && have == wanted && (have > 0 || job.ranged()))
        goto complete;
    {
        const qint64 first = job.ranged() ? job.rangeOffset + have : (have > 0 ? have : -1);
        const qint64 last = job.ranged() ? job.rangeOffset + job.rangeLength - 1 : -1;
        ::lseek(fd, have, SEEK_SET);

        std::vector<char> buffer;
        buffer.reserve(writeBufferBytes);
        int writeErrno = 0;
        bool mismatch = false, stalled = false, enough = false;
        qint64 skip = 0;
        qint64 remaining = job.ranged() ? job.rangeLength - have : -1;
        auto windowStart = Clock::now();
        qint64 windowBytes = 0;
        HttpResponseHead head;

        auto flush = [&] {
            size_t offset = 0;
            while (offset < buffer.size()) {
                const ssize_t n = ::write(fd, buffer.data() + offset, buffer.size() - offset);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    writeErrno = errno;
                    return false;
                }
                offset += size_t(n);
            }
            buffer.clear();
            return true;
        };

        const HttpOutcome outcome = http.get(
            job.url, first, last, job.etag,
            [&](const HttpResponseHead &h) {
                head = h;
                if (h.status == 206) {
                    const bool startOk = h.hasContentRange && h.rangeFirst == std::max<qint64>(first, 0);
                    const bool endOk = job.ranged() ? h.rangeLast == last
                                                    : (h.rangeTotal < 0 || h.rangeLast == h.rangeTotal - 1);
                    const bool sameEntity = job.etag.isEmpty() || h.etag.isEmpty() || h.etag == job.etag;
                    if (!startOk || !endOk || !sameEntity) {
                        mismatch = true;
                        return false;
                    }
                    if (!job.ranged() && h.rangeTotal >= 0)
                        job.expectedSize = h.rangeTotal;
                    if (!h.etag.isEmpty())
                        job.etag = h.etag;
                    return true;
                }
                if (h.status == 200) {
                    // The whole resource, whatever we asked: start the file over, and cut a
                    // sub-range out of it ourselves when that is what we need.
                    if (have > 0)
                        restartFile();
                    ::lseek(fd, 0, SEEK_SET);
                    if (job.ranged()) {
                        skip = job.rangeOffset;
                        remaining = job.rangeLength;
                    } else {
                        job.expectedSize = h.contentLength;
                    }
                    job.etag = h.etag;
                    return true;
                }
                return false;
            },
            [&](const char *data, size_t n) {
                if (m_stop)
                    return false;
                if (skip > 0) {
                    const qint64 dropped = std::min<qint64>(skip, qint64(n));
                    skip -= dropped;
                    data += dropped;
                    n -= size_t(dropped);
                }
                if (remaining >= 0 && qint64(n) > remaining)
                    n = size_t(remaining);
                if (n > 0) {
                    buffer.insert(buffer.end(), data, data + n);
                    job.sha.add(data, n);
                    job.onDisk += qint64(n);
                    m_received += qint64(n);
                    have += qint64(n);
                    if (remaining >= 0)
                        remaining -= qint64(n);
                    if (buffer.size() >= writeBufferBytes && !flush())
                        return false;
                }
                windowBytes += qint64(n);
                const auto now = Clock::now();
                if (now - windowStart >= m_options.stallTimeout) {
                    if (windowBytes < minimumBytesPerStallWindow) {
                        stalled = true;
                        return false;
                    }
                    windowStart = now;
                    windowBytes = 0;
                }
                if (remaining == 0) {
                    enough = true;
                    return false;
                }
                return true;
            });
        if (writeErrno == 0 && !buffer.empty())
            flush();
        if (writeErrno != 0) {
            m_received -= qint64(buffer.size());
            job.onDisk -= qint64(buffer.size());
            job.sha.reset(); // the hash ran ahead of the disk: recompute from the file next time
            return {Outcome::Fatal,
                error(ErrorDomain::file, writeErrno,
                    QStringLiteral("cannot write %1: %2")
                        .arg(job.path, QString::fromLocal8Bit(strerror(writeErrno))))};
        }
        if (m_stop)
            return {Outcome::Stopped, {}};
        if (mismatch) {
            restartFile();
            return {Outcome::Retry,
                error(ErrorDomain::download, VerificationFailed,
                    QStringLiteral("%1 changed or sent the wrong range; starting it over").arg(job.path)),
                0ms, false, true};
        }
        if (stalled)
            return {Outcome::Retry,
                error(ErrorDomain::network, Stalled,
                    QStringLiteral("no data for %1 from %2").arg(job.path, job.url.host())),
                backoff(job.attempts + 1), true, true};
        if (outcome.error != TransportError::None && !(outcome.error == TransportError::Aborted && enough)) {
            // A kept-alive connection the server had just closed fails before any answer: that is
            // no fault of the transfer, so it is tried again at once on a fresh connection.
            if (!outcome.head && outcome.error == TransportError::ConnectionLost && job.quietRetries < 3) {
                ++job.quietRetries;
                return {Outcome::Retry,
                    error(ErrorDomain::network, ConnectionLost, QStringLiteral("connection closed")), 0ms,
                    false, false};
            }
            if (outcome.error == TransportError::SecureConnectionFailed)
                return {Outcome::Fatal,
                    error(ErrorDomain::network, SecureConnectionFailed,
                        QStringLiteral("secure connection to %1 failed").arg(job.url.host()))};
            const int code = outcome.error == TransportError::CannotConnect ? CannotConnect
                : outcome.error == TransportError::TimedOut                 ? TimedOut
                                                                            : ConnectionLost;
            return {Outcome::Retry,
                error(ErrorDomain::network, code,
                    QStringLiteral("transfer of %1 from %2 broke off").arg(job.path, job.url.host())),
                backoff(job.attempts + 1), outcome.error == TransportError::TimedOut, true};
        }
        const int status = head.status;
        if (status >= 300 && status < 400 && !head.location.isEmpty()) {
            const QUrl next = job.url.resolved(QUrl::fromEncoded(head.location));
            try {
                checkAddress(next);
            } catch (const hls::HlsError &e) {
                return {Outcome::Fatal, error(ErrorDomain::hls, int(e.code()), e.message())};
            }
            if (job.url.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https"))
                return {Outcome::Fatal,
                    error(ErrorDomain::network, TooManyRedirects,
                        QStringLiteral("refused a redirect from https to http for %1").arg(job.path))};
            job.url = next;
            return {Outcome::Retry,
                error(ErrorDomain::network, TooManyRedirects,
                    QStringLiteral("too many redirects for %1").arg(job.path)),
                0ms, false, true};
        }
        if (status == 416) {
            // Asked past the end: what we hold does not belong to this resource as it is now.
            restartFile();
            return {Outcome::Retry,
                error(ErrorDomain::http, status,
                    QStringLiteral("%1 refused the range; starting it over").arg(job.path)),
                0ms, false, true};
        }
        if (status != 200 && status != 206) {
            DownloadError e = error(ErrorDomain::http, status,
                QStringLiteral("%1 answered HTTP %2").arg(shortUrl(job.url)).arg(status));
            if (status == 408 || status == 429 || status >= 500) {
                auto delay = backoff(job.attempts + 1);
                if (head.retryAfterSeconds >= 0)
                    delay = std::min<std::chrono::milliseconds>(
                        std::chrono::seconds(head.retryAfterSeconds), m_options.retryAfterCap);
                return {Outcome::Retry, e, delay, status == 429 || status == 503, true};
            }
            return {Outcome::Fatal, e};
        }
        const qint64 expected = job.ranged() ? job.rangeLength : job.expectedSize.load();
        if (expected >= 0 && have != expected)
            return {Outcome::Retry,
                error(ErrorDomain::network, ConnectionLost, QStringLiteral("%1 arrived short").arg(job.path)),
                backoff(job.attempts + 1), false, true};
        if (expected < 0)
            job.expectedSize = have; // no length given: a clean end of the body is the end
    }
complete:
    // Write-back starts now without waiting for it; the package is flushed once, before it is
    // called complete (see verifyAndFinish).
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
    fd = -1;
    if (::rename(partPathBytes.constData(), QFile::encodeName(finalPath).constData()) != 0)
        return {Outcome::Fatal,
            error(ErrorDomain::file, errno,
                QStringLiteral("cannot finish %1: %2")
                    .arg(job.path, QString::fromLocal8Bit(strerror(errno))))};
    job.finalSize = have;
    job.finalSha = job.sha.hex();
    return {Outcome::Done, {}};
}

void FetchEngine::worker(HttpConnections *http)
{
    while (Job *job = take()) {
        const Outcome outcome = transfer(*job, *http);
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
    auto nextCheckpoint = Clock::now() + 2s;
    {
        std::unique_lock lock(m_mutex);
        while (!(m_stop || m_failure || m_remaining == 0)) {
            m_changed.wait_until(lock, nextCheckpoint);
            if (Clock::now() >= nextCheckpoint) {
                lock.unlock();
                checkpoint();
                lock.lock();
                nextCheckpoint = Clock::now() + 2s;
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
            fail(error(ErrorDomain::download, VerificationFailed,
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
            fail(error(ErrorDomain::file, code,
                QStringLiteral("cannot write %1: %2")
                    .arg(job->path, QString::fromLocal8Bit(strerror(code)))));
        }
        ::close(fd);
    }
    auto writeText = [&](const QString &relative, const QByteArray &text) {
        QString problem;
        if (!writeFileAtomically(QDir(m_folder).filePath(relative), text, &problem))
            fail(error(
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
        fail(error(ErrorDomain::file, ENOSPC,
            QStringLiteral("cannot write the package manifest: %1").arg(saveError)));
    }
}

} // namespace orvane::downloads
