#pragma once

#include <QByteArray>
#include <QString>

namespace orvane {

// Replaces `path` with `bytes` all at once: a temporary file beside it is written, flushed to
// disk and renamed over it. Every step is checked, so a full disk leaves the old file as it was
// (QSaveFile was seen renaming an empty file over a good one when the disk was full).
// `mode` is the new file's permission bits (before the umask); 0600 for what only its owner reads.
bool writeFileAtomically(
    const QString &path, const QByteArray &bytes, QString *error = nullptr, int mode = 0644);

// Moves a file that could not be read out of the way, to `path` + ".corrupt" (replacing an older
// one), so that nothing written next overwrites what someone may still want to look at.
// Returns the new name, or an empty string when the file could not be moved.
QString setAsideCorrupt(const QString &path);

} // namespace orvane
