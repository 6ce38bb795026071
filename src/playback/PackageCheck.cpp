/*
 * Checks a downloaded package against its manifest in two passes. checkPackage is quick: it sorts
 * the manifest's files into missing, wrong-sized and to-be-hashed, and sets the package state.
 * hashPackageFiles then reads each listed file in full and returns those whose SHA-256 differs.
 * The PackageCheck from the first pass is the only input of the second.
 */
#include "PackageCheck.h"

#include "PackageManifest.h"
#include "Sha256.h"

#include <QDir>
#include <QFileInfo>

namespace orvane {

PackageCheck checkPackage(const QString &playlistPath)
{
    PackageCheck check;
    check.folder = QFileInfo(playlistPath).absolutePath();
    // Without a manifest the state stays Unknown and only folder is set.
    if (!QFileInfo::exists(QDir(check.folder).filePath(QLatin1String(downloads::PackageManifest::fileName))))
        return check;
    const std::optional<downloads::PackageManifest> manifest = downloads::loadManifest(check.folder);
    // An unreadable or incomplete manifest gives Unfinished, and no file is checked.
    if (!manifest || !manifest->complete) {
        check.state = PackageState::Unfinished;
        return check;
    }
    check.state = PackageState::Whole;
    const QDir package(check.folder);
    for (const downloads::PackageFile &file : manifest->files) {
        const QFileInfo info(package.filePath(file.path));
        if (!info.isFile()) {
            // A missing file sets MissingPart even over DamagedPart, while a wrong size replaces
            // only Whole, so MissingPart wins in any file order.
            check.state = PackageState::MissingPart;
            check.badFiles.append(file.path);
        } else if (file.size >= 0 && info.size() != file.size) {
            if (check.state == PackageState::Whole)
                check.state = PackageState::DamagedPart;
            check.badFiles.append(file.path);
        } else if (!file.sha256.isEmpty()) {
            check.filesToHash.append({file.path, file.sha256});
        }
    }
    return check;
}

QStringList hashPackageFiles(const PackageCheck &check, const std::function<bool()> &canceled)
{
    QStringList bad;
    const QDir package(check.folder);
    downloads::Sha256 sha;
    for (const auto &[path, expected] : check.filesToHash) {
        // Cancellation is checked before each file, not during one, so a large file being read
        // finishes first.
        if (canceled())
            break;
        const QString file = package.filePath(path);
        // A file that cannot be read counts as bad, the same as a hash mismatch; the recorded hash
        // is lowercased before the comparison.
        if (!downloads::hashFile(file, QFileInfo(file).size(), sha) || sha.hex() != expected.toLower())
            bad.append(path);
    }
    return bad;
}

} // namespace orvane
