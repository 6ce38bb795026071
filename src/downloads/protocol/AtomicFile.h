#pragma once

#include <QByteArray>
#include <QString>

namespace orvane::downloads {

// Replaces `path` with `bytes` all at once: a temporary file beside it is written, flushed to
// disk and renamed over it. Every step is checked, so a full disk leaves the old file as it was
// (QSaveFile was seen renaming an empty file over a good one when the disk was full).
bool writeFileAtomically(const QString &path, const QByteArray &bytes, QString *error = nullptr);

} // namespace orvane::downloads
