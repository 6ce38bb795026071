/*
 * Keeps a package's description as a JSON manifest in its folder, with a journal of per-file
 * checks beside it. Manifests are saved whole through writeFileAtomically. Checked files recorded
 * in between are appended to the journal and flushed to disk, and foldJournal later merges them
 * into a loaded manifest. Every read is capped at PackageManifest::maxFileBytes.
 * findPackageInFolder scans a packages folder for the newest complete package of a source.
 */
#include "PackageManifest.h"

#include "AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QHash>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::downloads {

namespace {

// Written as "WIDTHxHEIGHT", such as "1280x720"; an invalid size gives an empty string.
QString sizeText(const QSize &s)
{
    return s.isValid() ? QStringLiteral("%1x%2").arg(s.width()).arg(s.height()) : QString();
}

// Text without exactly one 'x' reads as an invalid QSize; "1280x720" gives 1280 by 720.
QSize sizeFrom(const QString &text)
{
    const QStringList wh = text.split(u'x');
    return wh.size() == 2 ? QSize(wh[0].toInt(), wh[1].toInt()) : QSize();
}

} // namespace

QByteArray PackageManifest::toJson() const
{
    QJsonArray fileArray;
    for (const PackageFile &f : files) {
        QJsonObject o {
            {QStringLiteral("path"), f.path}, {QStringLiteral("url"), QString::fromUtf8(f.url.toEncoded())}};
        if (f.rangeOffset >= 0) {
            o.insert(QStringLiteral("rangeOffset"), f.rangeOffset);
            o.insert(QStringLiteral("rangeLength"), f.rangeLength);
        }
        if (f.size >= 0) {
            o.insert(QStringLiteral("size"), f.size);
            o.insert(QStringLiteral("sha256"), QString::fromLatin1(f.sha256));
        }
        fileArray.append(o);
    }
    QJsonObject v {{QStringLiteral("peakBitRate"), variant.peakBitRate},
        {QStringLiteral("url"), QString::fromUtf8(variant.url.toEncoded())}};
    if (variant.averageBitRate > 0)
        v.insert(QStringLiteral("averageBitRate"), variant.averageBitRate);
    if (variant.resolution.isValid())
        v.insert(QStringLiteral("resolution"), sizeText(variant.resolution));
    if (!variant.codecs.isEmpty())
        v.insert(QStringLiteral("codecs"), variant.codecs);
    QJsonObject root {
        {QStringLiteral("version"), currentVersion},
        {QStringLiteral("source"), QString::fromUtf8(source.toEncoded())},
        {QStringLiteral("variant"), v},
        {QStringLiteral("duration"), duration},
        {QStringLiteral("complete"), complete},
        {QStringLiteral("entry"), QString::fromLatin1(entryPlaylist)},
        {QStringLiteral("createdAt"), createdAt.toUTC().toString(Qt::ISODateWithMs)},
        {QStringLiteral("files"), fileArray},
    };
    if (requestedPeakBitRate)
        root.insert(QStringLiteral("requestedPeakBitRate"), *requestedPeakBitRate);
    if (completedAt.isValid())
        root.insert(QStringLiteral("completedAt"), completedAt.toUTC().toString(Qt::ISODateWithMs));
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

std::optional<PackageManifest> PackageManifest::fromJson(const QByteArray &json)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject root = doc.object();
    // A missing version reads as 0 and fails like any other. A manifest of another version is
    // refused outright, not read in part.
    if (root.value(QStringLiteral("version")).toInt() != currentVersion
        || !root.value(QStringLiteral("source")).isString()
        || !root.value(QStringLiteral("complete")).isBool() || !root.value(QStringLiteral("files")).isArray())
        return std::nullopt;
    PackageManifest m;
    m.source = QUrl::fromEncoded(root.value(QStringLiteral("source")).toString().toUtf8());
    if (root.contains(QStringLiteral("requestedPeakBitRate")))
        m.requestedPeakBitRate = qint64(root.value(QStringLiteral("requestedPeakBitRate")).toDouble());
    const QJsonObject v = root.value(QStringLiteral("variant")).toObject();
    m.variant.peakBitRate = qint64(v.value(QStringLiteral("peakBitRate")).toDouble());
    m.variant.averageBitRate = qint64(v.value(QStringLiteral("averageBitRate")).toDouble());
    m.variant.resolution = sizeFrom(v.value(QStringLiteral("resolution")).toString());
    m.variant.codecs = v.value(QStringLiteral("codecs")).toString();
    m.variant.url = QUrl::fromEncoded(v.value(QStringLiteral("url")).toString().toUtf8());
    m.duration = root.value(QStringLiteral("duration")).toDouble();
    m.complete = root.value(QStringLiteral("complete")).toBool();
    m.createdAt
        = QDateTime::fromString(root.value(QStringLiteral("createdAt")).toString(), Qt::ISODateWithMs);
    m.completedAt
        = QDateTime::fromString(root.value(QStringLiteral("completedAt")).toString(), Qt::ISODateWithMs);
    for (const QJsonValue &value : root.value(QStringLiteral("files")).toArray()) {
        const QJsonObject o = value.toObject();
        PackageFile f;
        // One bad path refuses the whole manifest. The ".." test also catches names that merely
        // contain two dots.
        f.path = o.value(QStringLiteral("path")).toString();
        // A hand-edited manifest must not lead us outside the package either.
        if (f.path.isEmpty() || QDir::isAbsolutePath(f.path) || f.path.contains(QLatin1String(".."))
            || f.path.contains(u'\\'))
            return std::nullopt;
        f.url = QUrl::fromEncoded(o.value(QStringLiteral("url")).toString().toUtf8());
        f.rangeOffset = qint64(o.value(QStringLiteral("rangeOffset")).toDouble(-1));
        f.rangeLength = qint64(o.value(QStringLiteral("rangeLength")).toDouble(-1));
        f.size = qint64(o.value(QStringLiteral("size")).toDouble(-1));
        f.sha256 = o.value(QStringLiteral("sha256")).toString().toLatin1();
        m.files.append(f);
    }
    return m;
}

bool makePackageFolder(const QString &folder)
{
    // mkpath follows the umask and may create parents. chmod then sets packageFolderMode on the
    // last folder only, and both must succeed.
    if (!QDir().mkpath(folder))
        return false;
    return ::chmod(QFile::encodeName(folder).constData(), mode_t(packageFolderMode)) == 0;
}

namespace {

std::optional<QByteArray> readBounded(QFile &file)
{
    // The size is checked before reading and again after reading one byte past the limit. A file
    // that grew in between still cannot exceed maxFileBytes.
    if (!file.open(QIODevice::ReadOnly) || file.size() > PackageManifest::maxFileBytes)
        return std::nullopt;
    QByteArray text = file.read(PackageManifest::maxFileBytes + 1);
    if (text.size() > PackageManifest::maxFileBytes)
        return std::nullopt;
    return text;
}

QString journalPath(const QString &folder)
{
    return QDir(folder).filePath(QString::fromLatin1(PackageManifest::journalFileName));
}

} // namespace

std::optional<PackageManifest> loadManifest(const QString &folder)
{
    const QString path = QDir(folder).filePath(QString::fromLatin1(PackageManifest::fileName));
    QFile file(path);
    // This first open sorts out a missing or unreadable manifest, which returns no value and is
    // left alone. A manifest that opens but is too large or does not decode is set aside.
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    file.close();
    // One past all bounds is set aside like one that does not decode.
    const std::optional<QByteArray> text = readBounded(file);
    std::optional<PackageManifest> manifest = text ? PackageManifest::fromJson(*text) : std::nullopt;
    file.close();
    if (!manifest)
        setAsideCorrupt(path);
    return manifest;
}

bool saveManifest(const QString &folder, const PackageManifest &manifest, QString *error)
{
    // Goes through writeFileAtomically, so a failed save leaves the previous manifest in place.
    return writeFileAtomically(QDir(folder).filePath(QString::fromLatin1(PackageManifest::fileName)),
        manifest.toJson(), error, packageFileMode);
}

bool appendToJournal(const QString &folder, const QList<PackageFile> &files, QString *error)
{
    QByteArray lines;
    for (const PackageFile &f : files) {
        // Each file becomes one compact JSON line holding only what its check settled: path, size
        // and digest.
        lines
            += QJsonDocument(QJsonObject {{QStringLiteral("path"), f.path}, {QStringLiteral("size"), f.size},
                                 {QStringLiteral("sha256"), QString::fromLatin1(f.sha256)}})
                   .toJson(QJsonDocument::Compact);
        lines += '\n';
    }
    const QByteArray name = QFile::encodeName(journalPath(folder));
    const int fd
        = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode_t(packageFileMode));
    auto failed = [&](int code) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(code));
        return false;
    };
    if (fd < 0)
        return failed(errno);
    // Records where the file ended before writing; any failure cuts the file back to it.
    const off_t before = ::lseek(fd, 0, SEEK_END);
    qsizetype written = 0;
    int code = 0;
    // Loops over short writes and retries on EINTR. A write that returns 0 counts as ENOSPC, so
    // the loop cannot spin.
    while (written < lines.size() && code == 0) {
        const ssize_t n = ::write(fd, lines.constData() + written, size_t(lines.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            code = n < 0 ? errno : ENOSPC;
        else
            written += n;
    }
    // Success means the lines reached the disk.
    if (code == 0 && ::fsync(fd) != 0)
        code = errno;
    if (code != 0 && before >= 0) [[maybe_unused]]
        const int ignored = ::ftruncate(fd, before); // no torn line for the next batch
    ::close(fd);
    // An empty list writes nothing and succeeds, creating the journal if it was absent.
    return code == 0 || failed(code);
}

int foldJournal(const QString &folder, PackageManifest &manifest)
{
    QFile file(journalPath(folder));
    if (!file.exists())
        return 0;
    // An unreadable or oversized journal is ignored whole, leaving the manifest unchanged.
    const std::optional<QByteArray> text = readBounded(file);
    if (!text)
        return 0;
    QHash<QString, qsizetype> byPath;
    for (qsizetype i = 0; i < manifest.files.size(); ++i)
        byPath.insert(manifest.files[i].path, i);
    int applied = 0;
    // Lines apply in order, so a path recorded twice keeps its last record, and both count in the
    // result. Skipped are lines that do not parse (such as a torn or trailing empty one), paths
    // the manifest lacks, negative sizes and digests not 64 characters long.
    for (const QByteArray &line : text->split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        const auto it = byPath.constFind(entry.value(QStringLiteral("path")).toString());
        const qint64 size = qint64(entry.value(QStringLiteral("size")).toDouble(-1));
        const QByteArray sha = entry.value(QStringLiteral("sha256")).toString().toLatin1();
        if (it == byPath.constEnd() || size < 0 || sha.size() != 64)
            continue;
        manifest.files[*it].size = size;
        manifest.files[*it].sha256 = sha;
        ++applied;
    }
    return applied;
}

void removeJournal(const QString &folder)
{
    // A missing journal makes this do nothing; the outcome is not reported.
    QFile::remove(journalPath(folder));
}

std::optional<QString> findPackageInFolder(const QString &packagesFolder, const QUrl &source)
{
    const QDir dir(packagesFolder);
    std::optional<QString> best;
    QDateTime bestDate;
    // Sorted by name, and only a strictly later date replaces the best, so on equal dates the
    // first name wins.
    const QFileInfoList entries = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        QFile file(QDir(entry.filePath()).filePath(QString::fromLatin1(PackageManifest::fileName)));
        // Unlike loadManifest, an unusable manifest here is passed over, not set aside, and no
        // journal is folded in.
        const std::optional<QByteArray> text = readBounded(file);
        if (!text)
            continue;
        const std::optional<PackageManifest> m = PackageManifest::fromJson(*text);
        if (!m || !m->complete || m->source != source)
            continue;
        // Without completedAt, the manifest file's modification time is compared instead.
        const QDateTime date = m->completedAt.isValid() ? m->completedAt : QFileInfo(file).lastModified();
        if (!best || date > bestDate) {
            best = entry.absoluteFilePath();
            bestDate = date;
        }
    }
    return best;
}

} // namespace orvane::downloads
