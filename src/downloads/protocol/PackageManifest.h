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

// Reads folder/manifest.json. A manifest that exists but does not decode is renamed aside
// (".corrupt") so that nothing overwrites what we could not read.
std::optional<PackageManifest> loadManifest(const QString &folder);
// Atomic; false when the file could not be written (disk full, no permission).
bool saveManifest(const QString &folder, const PackageManifest &manifest, QString *error = nullptr);

// The newest complete package under packagesFolder (one level) downloaded from source, or no
// value. An incomplete package is never returned.
std::optional<QString> findPackageInFolder(const QString &packagesFolder, const QUrl &source);

} // namespace orvane::downloads
