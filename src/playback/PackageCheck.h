#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace orvane {

// What a downloaded package's manifest says about whether its film can play in full. A package
// without a manifest (a plain playlist, a film from elsewhere) is Unknown: only playing it tells.
enum class PackageState { Unknown, Whole, Unfinished, MissingPart, DamagedPart };

struct PackageCheck
{
    PackageState state = PackageState::Unknown;
    QString folder; // the package
    // The files of the manifest that are missing or not of their verified size.
    QStringList badFiles;
    // The files of the right size, with the hash each must have: what hashPackageFiles reads.
    QList<QPair<QString, QByteArray>> filesToHash;
};

// playlistPath is the playlist mpv is given; its folder is the package. Checks at once that every
// file the manifest lists is there with its verified size; reading the files is left to
// hashPackageFiles, which takes a while.
PackageCheck checkPackage(const QString &playlistPath);

// The files of the check's filesToHash whose SHA-256 is not the one the manifest recorded, or that
// cannot be read. Reads every byte, so it runs away from the main thread; it gives up (with what
// it found so far) once `canceled` says so.
QStringList hashPackageFiles(const PackageCheck &check, const std::function<bool()> &canceled);

} // namespace orvane
