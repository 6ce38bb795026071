#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QString>

#include <optional>

namespace orvane::cachefile {

// The JSON document in the file; nothing when it is missing, unreadable or not JSON.
std::optional<QJsonDocument> read(const QString &path);

// Replaces the file atomically. A file there that is not JSON is first set aside as
// "<path>.corrupt", so what could not be read is kept for a look rather than overwritten.
// Best effort: false when the write failed.
bool write(const QString &path, const QByteArray &contents);

} // namespace orvane::cachefile
