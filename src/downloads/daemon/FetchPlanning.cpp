#include "FetchEngine.h"

#include "HlsError.h"
#include "Playlist.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>

namespace orvane::downloads {

using namespace std::chrono_literals;

namespace {

constexpr qint64 maxPlaylistBytes = 16 * 1024 * 1024;
constexpr int maxRedirects = 5;

// Local names come from indexes and a fixed list of media extensions, never from the URI itself.
QString extensionFor(const QUrl &url, const QStringList &allowed, const QString &fallback)
{
    const QString suffix = QFileInfo(url.path()).suffix().toLower();
    return allowed.contains(suffix) ? suffix : fallback;
}

} // namespace

void FetchEngine::prepareFolder()
{
    QDir dir(m_folder);
    if (!dir.mkpath(QStringLiteral(".")))
        fail(fetchError(ErrorDomain::download, PackageFolderUnusable,
            QStringLiteral("cannot create the package folder %1").arg(m_folder)));
    if (std::optional<PackageManifest> existing = loadManifest(m_folder)) {
        if (existing->source != m_source)
            fail(fetchError(ErrorDomain::download, PackageFolderUnusable,
                QStringLiteral("%1 holds the package of another address").arg(m_folder)));
        m_manifest = *existing;
        return;
    }
    // Never mix our files into a folder that holds something else.
    const QStringList entries = dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString &entry : entries) {
        if (!entry.startsWith(QLatin1String(PackageManifest::fileName)))
            fail(fetchError(ErrorDomain::download, PackageFolderUnusable,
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
            fail(fetchError(ErrorDomain::download, Cancelled, QStringLiteral("stopped")));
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
            fail(fetchError(ErrorDomain::download, Cancelled, QStringLiteral("stopped")));
        if (tooLarge)
            fail(fetchError(ErrorDomain::hls, int(hls::ErrorCode::NotAPlaylist),
                QStringLiteral("%1 is too large to be a playlist").arg(shortUrl(url))));
        const int status = outcome.head ? outcome.head->status : 0;
        DownloadError last;
        std::chrono::milliseconds delay = backoffDelay(m_options, attempt);
        if (outcome.error == TransportError::None && status == 200) {
            return body;
        } else if (outcome.error == TransportError::None && status >= 300 && status < 400
            && !outcome.head->location.isEmpty()) {
            const QUrl next = url.resolved(QUrl::fromEncoded(outcome.head->location));
            if (++redirects > maxRedirects
                || (url.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https")))
                fail(fetchError(ErrorDomain::network, TooManyRedirects,
                    QStringLiteral("refused redirect from %1").arg(shortUrl(url))));
            url = next;
            --attempt;
            continue;
        } else if (outcome.error == TransportError::None) {
            last = fetchError(ErrorDomain::http, status,
                QStringLiteral("%1 answered HTTP %2").arg(shortUrl(url)).arg(status));
            const bool transient = status == 408 || status == 429 || status >= 500;
            if (!transient)
                fail(last);
            if (outcome.head->retryAfterSeconds >= 0)
                delay = std::min<std::chrono::milliseconds>(
                    std::chrono::seconds(outcome.head->retryAfterSeconds), m_options.retryAfterCap);
        } else if (outcome.error == TransportError::SecureConnectionFailed) {
            fail(fetchError(ErrorDomain::network, SecureConnectionFailed,
                QStringLiteral("secure connection to %1 failed").arg(url.host())));
        } else {
            last = fetchError(ErrorDomain::network,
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
                fail(fetchError(ErrorDomain::hls, int(ErrorCode::NoPlayableVariant),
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
            auto job = std::make_unique<FetchJob>();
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
                    m_jobs.push_back(std::make_unique<FetchJob>());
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
                    m_jobs.push_back(std::make_unique<FetchJob>());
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
        FetchJob &job = *m_jobs[size_t(i)];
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
    // The manifest first: a folder that holds anything else without it is taken for a stranger's
    // at the next start, and a service killed in between would fail the download for good.
    QString saveError;
    if (!saveManifest(m_folder, m_manifest, &saveError))
        fail(fetchError(ErrorDomain::file, ENOSPC,
            QStringLiteral("cannot write the package manifest: %1").arg(saveError)));
    for (const Source &source : std::as_const(sources))
        QDir(m_folder).mkpath(source.folder);
}

void FetchEngine::adoptFilesOnDisk()
{
    for (auto &jobPtr : m_jobs) {
        FetchJob &job = *jobPtr;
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

} // namespace orvane::downloads
