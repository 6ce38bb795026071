#include "FetchEngine.h"

#include "HlsError.h"
#include "Playlist.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>

Q_DECLARE_LOGGING_CATEGORY(lcFetch)

namespace orvane::downloads {

using namespace std::chrono_literals;

namespace {

constexpr int maxRedirects = 5;

// What one package may hold. A film of three hours in 2 s segments with a dozen audio languages
// and thirty subtitle languages would be ~43 renditions and, if every one were cut as finely as
// the picture, ~230,000 files; real ones cut subtitles and audio more coarsely and hold a few
// tens of thousands. Past these a playlist is hostile or broken: its manifest alone would run
// to many megabytes, rewritten as the download goes.
constexpr int maxRenditionsPerPackage = 64; // audio and subtitle playlists beside the picture's
constexpr int maxFilesPerPackage = 100'000; // segments, init sections and keys
// The manifest names every file with its address: ~150 bytes a file plus the address.
constexpr qint64 maxManifestBytes = 32 * 1024 * 1024;
constexpr qint64 manifestBytesPerFile = 160;

[[noreturn]] void packageTooLarge(const QString &what)
{
    throw hls::HlsError(hls::ErrorCode::TooLarge, what);
}

// Local names come from indexes and a fixed list of media extensions, never from the URI itself.
QString extensionFor(const QUrl &url, const QStringList &allowed, const QString &fallback)
{
    const QString suffix = QFileInfo(url.path()).suffix().toLower();
    return allowed.contains(suffix) ? suffix : fallback;
}

bool fileIsMedia(const QString &path, MediaKind kind, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return checkMedia(kind, file.read(mediaSniffBytes), size).problem.isEmpty();
}

void checkNoDowngrade(const QUrl &named, const QUrl &by)
{
    if (isDowngrade(named, by))
        throw hls::HlsError(hls::ErrorCode::UnsupportedAddress,
            QStringLiteral("an https playlist names a plain http address: %1").arg(shortUrl(named)));
}

// The renditions of the chosen variant's groups and, for every audio or subtitle rendition the
// master offers in other groups under a name the variant's group lacks, that rendition too, moved
// into the variant's group. A variant without a subtitles group takes the first one offered.
QList<hls::Rendition> renditionsOf(
    const hls::MasterPlaylist &master, hls::Variant &variant, bool allSelections)
{
    using hls::Rendition;
    QList<Rendition> picked;
    for (const Rendition &r : master.renditions) {
        const bool audio = r.type == Rendition::Type::Audio && r.groupId == variant.audioGroup;
        const bool subtitles = r.type == Rendition::Type::Subtitles && r.groupId == variant.subtitlesGroup;
        const bool captions
            = r.type == Rendition::Type::ClosedCaptions && r.groupId == variant.closedCaptions;
        if ((audio && !variant.audioGroup.isEmpty()) || (subtitles && !variant.subtitlesGroup.isEmpty())
            || (captions && !variant.closedCaptions.isEmpty()))
            picked.append(r);
    }
    if (!allSelections)
        return picked;
    const QString ownAudio = variant.audioGroup, ownSubtitles = variant.subtitlesGroup;
    for (const Rendition &r : master.renditions) {
        const bool audio = r.type == Rendition::Type::Audio;
        if (!r.uri || (!audio && r.type != Rendition::Type::Subtitles))
            continue;
        // Audio carried in the variant's own stream stays the variant's: no group is made for it.
        QString &group = audio ? variant.audioGroup : variant.subtitlesGroup;
        if (r.groupId == (audio ? ownAudio : ownSubtitles) || (audio && group.isEmpty()))
            continue;
        if (group.isEmpty())
            group = r.groupId;
        const bool named = std::any_of(picked.cbegin(), picked.cend(),
            [&](const Rendition &p) { return p.type == r.type && p.groupId == group && p.name == r.name; });
        if (named)
            continue;
        const bool hasDefault = std::any_of(picked.cbegin(), picked.cend(),
            [&](const Rendition &p) { return p.type == r.type && p.groupId == group && p.isDefault; });
        Rendition moved = r;
        moved.groupId = group;
        moved.isDefault = r.isDefault && !hasDefault;
        picked.append(moved);
    }
    return picked;
}

bool looksLikePlaylist(const QByteArray &body)
{
    QByteArray start = body.left(64);
    if (start.startsWith("\xef\xbb\xbf"))
        start = start.mid(3);
    return start.trimmed().startsWith("#EXTM3U");
}

} // namespace

qint64 sizeCapFor(qint64 peakBitRate, double seconds)
{
    // A file's size is refused past this multiple of what its variant's peak bit rate gives for
    // its duration, and never below the floor (an init section, a key, a short segment of a
    // variant that understates its rate). Without a rate (a bare media playlist) the rate of the
    // richest streams stands in.
    constexpr qint64 multiple = 8;
    constexpr qint64 unknownPeakBitRate = 100'000'000;
    const double bytesPerSecond = double(peakBitRate > 0 ? peakBitRate : unknownPeakBitRate) / 8.0;
    const double estimate = bytesPerSecond * std::max(seconds, 1.0);
    return std::max<qint64>(fileSizeFloor, qint64(std::min(estimate * multiple, 1e15)));
}

MediaKind segmentKind(const QString &localPath, bool subtitles, bool hasInitSection)
{
    const QString suffix = QFileInfo(localPath).suffix();
    if (subtitles || suffix == QLatin1String("vtt"))
        return MediaKind::WebVtt;
    if (hasInitSection || suffix == QLatin1String("m4s") || suffix == QLatin1String("mp4")
        || suffix == QLatin1String("m4v") || suffix == QLatin1String("m4a"))
        return MediaKind::IsoBmff;
    if (suffix == QLatin1String("aac") || suffix == QLatin1String("ac3") || suffix == QLatin1String("eac3")
        || suffix == QLatin1String("mp3"))
        return MediaKind::PackedAudio;
    return MediaKind::TransportStream;
}

void FetchEngine::prepareFolder()
{
    QDir dir(m_folder);
    if (!makePackageFolder(m_folder))
        fail(fetchError(ErrorDomain::download, PackageFolderUnusable,
            QStringLiteral("cannot create the package folder %1").arg(m_folder)));
    if (std::optional<PackageManifest> existing = loadManifest(m_folder)) {
        if (existing->source != m_source)
            fail(fetchError(ErrorDomain::download, PackageFolderUnusable,
                QStringLiteral("%1 holds the package of another address").arg(m_folder)));
        m_manifest = *existing;
        // What the last run verified after its last full write; written whole again once planned.
        if (m_manifest.complete)
            removeJournal(m_folder);
        else
            foldJournal(m_folder, m_manifest);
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
        m_playlistWait = TaskWaiting::Reason::None;
    });
    QUrl url = firstUrl;
    int redirects = 0;
    int refusals = 0;
    for (int failures = 1;; ++failures) {
        checkAddress(url);
        QByteArray body;
        QByteArray contentType;
        bool tooLarge = false;
        const HttpOutcome outcome = http.get(
            url, -1, -1, {},
            [&](const HttpResponseHead &h) {
                contentType = h.contentType;
                return h.status == 200;
            },
            [&](const char *data, size_t n) {
                body.append(data, qsizetype(n));
                tooLarge = body.size() > hls::maxPlaylistBytes;
                return !tooLarge && !m_stop;
            });
        if (m_stop)
            fail(fetchError(ErrorDomain::download, Cancelled, QStringLiteral("stopped")));
        if (tooLarge)
            fail(fetchError(ErrorDomain::hls, int(hls::ErrorCode::TooLarge),
                QStringLiteral("%1 is larger than %2 MB, too large to be a film's playlist")
                    .arg(shortUrl(url))
                    .arg(hls::maxPlaylistBytes / (1024 * 1024))));
        const int status = outcome.head ? outcome.head->status : 0;
        DownloadError last;
        auto reason = TaskWaiting::Reason::Network;
        std::chrono::milliseconds delay = backoffDelay(m_options, failures);
        if (outcome.error == TransportError::None && status == 200) {
            // What a captive portal or a CDN's error page sends is waited out like an outage;
            // a real playlist that we cannot play fails when it is read.
            if (looksLikePlaylist(body))
                return body;
            last = fetchError(ErrorDomain::download, NotMedia,
                QStringLiteral("%1 answered with something that is not a playlist (%2)")
                    .arg(shortUrl(url), QString::fromLatin1(contentType.left(60))));
        } else if (outcome.error == TransportError::None && status >= 300 && status < 400
            && !outcome.head->location.isEmpty()) {
            const QUrl next = url.resolved(QUrl::fromEncoded(outcome.head->location));
            if (++redirects > maxRedirects
                || (url.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https")))
                fail(fetchError(ErrorDomain::network, TooManyRedirects,
                    QStringLiteral("refused redirect from %1").arg(shortUrl(url))));
            url = next;
            --failures;
            continue;
        } else if (outcome.error == TransportError::None) {
            last = fetchError(ErrorDomain::http, status,
                QStringLiteral("%1 answered HTTP %2").arg(shortUrl(url)).arg(status));
            reason = TaskWaiting::Reason::Server;
            const bool transient = status == 408 || status == 429 || status >= 500;
            if (!transient && ++refusals >= m_options.refusalsBeforeFailing)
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
        if (pastDeadline())
            fail(gaveUp(last));
        qCInfo(lcFetch) << "retrying" << shortUrl(url) << "in" << delay.count() << "ms:" << last.text();
        std::unique_lock lock(m_mutex);
        m_playlistWait = reason;
        m_playlistWakeUp = false;
        m_playlistNextAttempt = FetchClock::now() + untilDeadline(delay);
        m_changed.wait_until(lock, m_playlistNextAttempt, [&] { return m_stop || m_playlistWakeUp; });
        m_playlistWait = TaskWaiting::Reason::None;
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
            // Two variants may share a peak bit rate: the height tells them apart.
            for (const Variant &v : master.variants) {
                if (v.bandwidth != *m_options.peakBitRate)
                    continue;
                const bool heightFits = m_options.height && v.resolution.height() == *m_options.height;
                const bool pickFits
                    = pick && m_options.height && pick->resolution.height() == *m_options.height;
                if (!pick || (heightFits && !pickFits) || (!pickFits && v.hasVideo() && !pick->hasVideo()))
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
    Variant localVariant = chosen;
    int audioIndex = 0, subtitleIndex = 0;
    for (const Rendition &r : renditionsOf(master, localVariant, m_options.allMediaSelections)) {
        Rendition copy = r;
        const bool audio = r.type == Rendition::Type::Audio;
        const bool subtitles = r.type == Rendition::Type::Subtitles;
        if (r.uri && (audio || subtitles)) {
            const QString folder = audio ? QStringLiteral("audio%1").arg(++audioIndex)
                                         : QStringLiteral("subtitles%1").arg(++subtitleIndex);
            sources.append({folder, *r.uri, subtitles});
            copy.uri = QUrl(folder + QStringLiteral("/index.m3u8"));
        }
        local.renditions.append(copy);
    }
    if (sources.size() - 1 > maxRenditionsPerPackage)
        packageTooLarge(
            QStringLiteral("the programme offers %1 audio and subtitle renditions, more than the %2 "
                           "a package holds")
                .arg(sources.size() - 1)
                .arg(maxRenditionsPerPackage));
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
    qint64 manifestBytes = 0;
    // Counted as the files are planned, so a hostile programme is refused before it costs much.
    auto planned = [&](const PackageFile &f) {
        manifestBytes += manifestBytesPerFile + f.url.toEncoded().size();
        if (files.size() > maxFilesPerPackage)
            packageTooLarge(QStringLiteral("the programme has more than %1 files, far more than a film needs")
                                .arg(maxFilesPerPackage));
        if (manifestBytes > maxManifestBytes)
            packageTooLarge(QStringLiteral("the programme's list of files would take more than %1 MB")
                                .arg(maxManifestBytes / (1024 * 1024)));
    };
    const qint64 peakBitRate = chosen.bandwidth;
    bool first = true;
    for (const Source &source : std::as_const(sources)) {
        checkAddress(source.url);
        checkNoDowngrade(source.url, m_source);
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
            checkNoDowngrade(s.uri, source.url);
            const bool encrypted = s.key && s.key->method == Key::Method::Aes128;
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
            planned(f);
            auto job = std::make_unique<FetchJob>();
            job->sizeCap = sizeCapFor(peakBitRate, s.duration);
            job->kind = encrypted ? MediaKind::Aes128Segment
                                  : segmentKind(f.path, source.subtitles, s.initSection.has_value());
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
                    checkNoDowngrade(s.initSection->uri, source.url);
                    initName
                        = QStringLiteral("init%1.%2")
                              .arg(inits.size())
                              .arg(extensionFor(s.initSection->uri, initExtensions, QStringLiteral("mp4")));
                    inits.append({*s.initSection, initName});
                    const auto &r = s.initSection->byteRange;
                    files.append({source.folder + u'/' + initName, s.initSection->uri, r ? r->offset : -1,
                        r ? r->length : -1});
                    planned(files.last());
                    m_jobs.push_back(std::make_unique<FetchJob>());
                    m_jobs.back()->sizeCap = fileSizeFloor;
                    m_jobs.back()->kind = encrypted ? MediaKind::Aes128Segment : MediaKind::IsoBmff;
                } else {
                    initName = it->second;
                }
                s.initSection = InitSection {QUrl(initName), std::nullopt};
            }
            if (s.key && s.key->method != Key::Method::None) {
                const QString remote = QString::fromUtf8(s.key->uri.toEncoded());
                if (!keys.contains(remote)) {
                    checkAddress(s.key->uri);
                    checkNoDowngrade(s.key->uri, source.url);
                    // ffmpeg opens local keys only under a common media extension.
                    const QString keyName = QStringLiteral("key%1.key.ts").arg(keys.size());
                    keys.insert(remote, keyName);
                    files.append({source.folder + u'/' + keyName, s.key->uri, -1, -1});
                    planned(files.last());
                    m_jobs.push_back(std::make_unique<FetchJob>());
                    m_jobs.back()->sizeCap = fileSizeFloor;
                    m_jobs.back()->kind = MediaKind::Aes128Key;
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
    writeOrWait(QString::fromLatin1(PackageManifest::fileName), m_manifest.toJson().size(),
        [&](QString *problem) { return saveManifest(m_folder, m_manifest, problem); });
    removeJournal(m_folder);
    for (const Source &source : std::as_const(sources))
        makePackageFolder(QDir(m_folder).filePath(source.folder));
}

void FetchEngine::adoptFilesOnDisk()
{
    // The manifest just written holds what earlier runs verified; files hashed here are new to it.
    m_recorded.assign(m_jobs.size(), false);
    // A file the manifest vouches for that is gone or no longer fits: the manifest must stop
    // vouching for it before a new file of that name is recorded (only in the journal, which a
    // full disk may refuse).
    bool forgotten = false;
    for (auto &jobPtr : m_jobs) {
        FetchJob &job = *jobPtr;
        PackageFile &f = m_manifest.files[job.index];
        const QString finalPath = QDir(m_folder).filePath(job.path);
        const QFileInfo finalInfo(finalPath);
        if (finalInfo.isFile()) {
            // Final names are given only to verified files; an unrecorded one is hashed again,
            // and none is kept that is not what the playlist names (an older fetcher took
            // error pages for media).
            const qint64 size = finalInfo.size();
            if (!fileIsMedia(finalPath, job.kind, size)) {
                QFile::remove(finalPath);
                forgotten = forgotten || f.size >= 0;
                f.size = -1;
                f.sha256.clear();
                continue;
            }
            if (f.size != size || f.sha256.isEmpty()) {
                if (!hashFile(finalPath, size, job.sha)) {
                    QFile::remove(finalPath);
                    forgotten = forgotten || f.size >= 0;
                    f.size = -1;
                    f.sha256.clear();
                    continue;
                }
                f.size = size;
                f.sha256 = job.sha.hex();
            } else {
                m_recorded[size_t(job.index)] = true;
            }
            job.finalSize = f.size;
            job.finalSha = f.sha256;
            job.expectedSize = size;
            job.onDisk = size;
            job.done = true;
            m_received += size;
            continue;
        }
        forgotten = forgotten || f.size >= 0;
        f.size = -1;
        f.sha256.clear();
        const QFileInfo part(finalPath + QStringLiteral(".part"));
        if (part.isFile()) {
            job.onDisk = part.size();
            m_received += part.size();
        }
    }
    if (forgotten)
        saveManifest(m_folder, m_manifest);
    queueUnfinishedJobs();
}

// Every job not yet done waits for a worker.
void FetchEngine::queueUnfinishedJobs()
{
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
