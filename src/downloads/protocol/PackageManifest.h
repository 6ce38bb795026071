#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QSize>
#include <QString>
#include <QUrl>

#include <optional>

namespace orvane::downloads {

// One file of a package: where it came from and what it must be.
struct PackageFile
{
    QString path; // relative to the package folder, made from indexes only
    QUrl url;
    qint64 rangeOffset = -1; // -1: the whole resource
    qint64 rangeLength = -1;
    qint64 size = -1; // verified size, -1 until the file is complete
    QByteArray sha256; // hex, empty until the file is complete
};

struct PackageVariant
{
    qint64 peakBitRate = 0;
    qint64 averageBitRate = 0; // 0: not given
    QSize resolution;
    QString codecs;
    QUrl url;
};

// manifest.json in every package folder. A package is finished only when `complete` is true:
// that is written last, after every file was verified.
struct PackageManifest
{
    static constexpr int currentVersion = 1;
    static constexpr char fileName[] = "manifest.json";
    static constexpr char entryPlaylist[] = "master.m3u8";
    // Beside an unfinished package's manifest: one line per file verified since the manifest was
    // last written, so that a long download records its progress in proportion to what it did
    // instead of rewriting the whole list every time. Folded into the manifest by the fetcher.
    static constexpr char journalFileName[] = "manifest.json.journal";
    // Past this a manifest is no manifest of ours (the fetcher refuses packages whose list of
    // files would come near it), and is not read.
    static constexpr qint64 maxFileBytes = 64 * 1024 * 1024;

    QUrl source;
    std::optional<qint64> requestedPeakBitRate;
    PackageVariant variant;
    double duration = 0;
    bool complete = false;
    QDateTime createdAt;
    QDateTime completedAt;
    QList<PackageFile> files;

    QByteArray toJson() const;
    // Throws nothing: an unreadable manifest gives no value.
    static std::optional<PackageManifest> fromJson(const QByteArray &json);
};

// A package is its owner's alone: the download service makes its folders 0700 and its files 0600
// (an AES key among them). Packages made earlier with wider modes are read as they are.
inline constexpr int packageFolderMode = 0700;
inline constexpr int packageFileMode = 0600;
// Creates the folder and any missing parents, and gives the folder itself packageFolderMode.
bool makePackageFolder(const QString &folder);

// Reads folder/manifest.json. A manifest that exists but does not decode is renamed aside
// (".corrupt") so that nothing overwrites what we could not read.
std::optional<PackageManifest> loadManifest(const QString &folder);
// Atomic; false when the file could not be written (disk full, no permission).
bool saveManifest(const QString &folder, const PackageManifest &manifest, QString *error = nullptr);

// Adds the size and hash of each of these files to the folder's journal, flushed to disk; false
// when that failed (the journal is then as it was, and the files are verified again next time).
bool appendToJournal(const QString &folder, const QList<PackageFile> &files, QString *error = nullptr);
// Applies the journal's entries to the manifest's files of the same path; a torn or foreign line
// is skipped (that file is verified again). Returns how many entries were applied.
int foldJournal(const QString &folder, PackageManifest &manifest);
// Once the manifest holds everything the journal said.
void removeJournal(const QString &folder);

// The newest complete package under packagesFolder (one level) downloaded from source, or no
// value. An incomplete package is never returned.
std::optional<QString> findPackageInFolder(const QString &packagesFolder, const QUrl &source);

} // namespace orvane::downloads
