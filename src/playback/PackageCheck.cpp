#include "PackageCheck.h"

#include "PackageManifest.h"

#include <QDir>
#include <QFileInfo>

namespace orvane {

PackageState checkPackage(const QString &playlistPath)
{
    const QString folder = QFileInfo(playlistPath).absolutePath();
    if (!QFileInfo::exists(QDir(folder).filePath(QLatin1String(downloads::PackageManifest::fileName))))
        return PackageState::Unknown;
    const std::optional<downloads::PackageManifest> manifest = downloads::loadManifest(folder);
    if (!manifest || !manifest->complete)
        return PackageState::Unfinished;
    const QDir package(folder);
    for (const downloads::PackageFile &file : manifest->files) {
        const QFileInfo info(package.filePath(file.path));
        if (!info.isFile())
            return PackageState::MissingPart;
        if (file.size >= 0 && info.size() != file.size)
            return PackageState::DamagedPart;
    }
    return PackageState::Whole;
}

} // namespace orvane
