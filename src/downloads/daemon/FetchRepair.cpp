#include "FetchEngine.h"

#include "Playlist.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

namespace orvane::downloads {

namespace {

// What each file of a package must look like, read from the package's own media playlists, which
// say what the fetch was told: which segments are encrypted, which carry an init section, which
// are subtitles.
// Empty, with the reason in *problem, when a playlist cannot be read.
QHash<QString, MediaKind> kindsFromLocalPlaylists(
    const QString &folder, const PackageManifest &manifest, QString *problem, QHash<QString, double> *seconds)
{
    QSet<QString> renditions;
    for (const PackageFile &f : manifest.files)
        renditions.insert(f.path.section(u'/', 0, 0));
    const QDir package(folder);
    QHash<QString, MediaKind> kinds;
    for (const QString &rendition : std::as_const(renditions)) {
        const QString playlistPath = package.filePath(rendition + QStringLiteral("/index.m3u8"));
        QFile file(playlistPath);
        if (!file.open(QIODevice::ReadOnly)) {
            *problem = QStringLiteral("%1/index.m3u8 cannot be read").arg(rendition);
            return {};
        }
        const hls::MediaPlaylist media
            = hls::parseMediaPlaylist(file.readAll(), QUrl::fromLocalFile(playlistPath));
        const bool subtitles = rendition.startsWith(QLatin1String("subtitles"));
        const auto local = [&](const QUrl &url) { return package.relativeFilePath(url.toLocalFile()); };
        for (const hls::Segment &s : media.segments) {
            const bool encrypted = s.key && s.key->method == hls::Key::Method::Aes128;
            const QString path = local(s.uri);
            kinds.insert(path,
                encrypted ? MediaKind::Aes128Segment
                          : segmentKind(path, subtitles, s.initSection.has_value()));
            seconds->insert(path, s.duration);
            if (s.initSection)
                kinds.insert(
                    local(s.initSection->uri), encrypted ? MediaKind::Aes128Segment : MediaKind::IsoBmff);
            if (s.key && s.key->method != hls::Key::Method::None)
                kinds.insert(local(s.key->uri), MediaKind::Aes128Key);
        }
    }
    return kinds;
}

} // namespace

void FetchEngine::planRepair()
{
    if (m_manifest.files.isEmpty())
        fail(fetchError(ErrorDomain::download, PackageFolderUnusable,
            QStringLiteral("%1 holds no package to repair").arg(m_folder)));
    QString problem;
    QHash<QString, double> seconds; // of each segment, for its size cap
    const QHash<QString, MediaKind> kinds = kindsFromLocalPlaylists(m_folder, m_manifest, &problem, &seconds);
    if (kinds.isEmpty())
        fail(fetchError(ErrorDomain::download, PackageFolderUnusable,
            problem.isEmpty() ? QStringLiteral("the package's playlists name no file") : problem));
    const QDir package(m_folder);
    if (m_manifest.complete) {
        // The first run of this repair. The package stops looking complete before any of its
        // files is touched, and stays so until every file is verified again; a run taken up
        // after a restart trusts what this one has verified since.
        const QSet<QString> named(m_options.repair->cbegin(), m_options.repair->cend());
        QStringList spoilt;
        for (PackageFile &f : m_manifest.files) {
            if (!named.isEmpty() && !named.contains(f.path))
                continue;
            f.size = -1;
            f.sha256.clear();
            spoilt.append(f.path);
        }
        m_manifest.complete = false;
        m_manifest.completedAt = {};
        writeOrWait(QString::fromLatin1(PackageManifest::fileName), m_manifest.toJson().size(),
            [&](QString *why) { return saveManifest(m_folder, m_manifest, why); });
        for (const QString &path : std::as_const(spoilt)) {
            QFile::remove(package.filePath(path));
            QFile::remove(package.filePath(path + QStringLiteral(".part")));
        }
    }
    for (int i = 0; i < m_manifest.files.size(); ++i) {
        PackageFile &f = m_manifest.files[i];
        if (!kinds.contains(f.path))
            fail(fetchError(ErrorDomain::download, PackageFolderUnusable,
                QStringLiteral("no playlist of the package names %1").arg(f.path)));
        auto job = std::make_unique<FetchJob>();
        job->index = i;
        job->url = f.url;
        job->rangeOffset = f.rangeOffset;
        job->rangeLength = f.rangeLength;
        job->path = f.path;
        job->kind = kinds.value(f.path);
        job->sizeCap = seconds.contains(f.path)
            ? sizeCapFor(m_manifest.variant.peakBitRate, seconds.value(f.path))
            : fileSizeFloor;
        if (f.rangeLength >= 0)
            job->expectedSize = f.rangeLength;
        const QFileInfo onDisk(package.filePath(f.path));
        if (f.size >= 0 && !f.sha256.isEmpty() && onDisk.isFile() && onDisk.size() == f.size) {
            job->finalSize = f.size;
            job->finalSha = f.sha256;
            job->expectedSize = f.size;
            job->onDisk = f.size;
            job->done = true;
            m_received += f.size;
        } else {
            f.size = -1;
            f.sha256.clear();
            QFile::remove(onDisk.filePath());
            const QFileInfo part(onDisk.filePath() + QStringLiteral(".part"));
            if (part.isFile()) {
                job->onDisk = part.size();
                m_received += part.size();
            }
        }
        m_jobs.push_back(std::move(job));
    }
    // What the manifest on disk vouches for needs no line in the journal.
    m_recorded.assign(m_jobs.size(), false);
    for (size_t i = 0; i < m_jobs.size(); ++i)
        m_recorded[i] = m_jobs[i]->done;
    queueUnfinishedJobs();
}

} // namespace orvane::downloads
