#pragma once

#include <QString>

namespace orvane {

// What a downloaded package's manifest says about whether its film can play in full. A package
// without a manifest (a plain playlist, a film from elsewhere) is Unknown: only playing it tells.
enum class PackageState { Unknown, Whole, Unfinished, MissingPart, DamagedPart };

// playlistPath is the playlist mpv is given; its folder is the package. Checks that every file
// the manifest lists is there with its verified size; reading whole files is left to the
// decoder, which meets damaged bytes as it plays.
PackageState checkPackage(const QString &playlistPath);

} // namespace orvane
