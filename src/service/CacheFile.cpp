/*
 * Reads and writes the JSON cache files. read parses whatever is in the file. write first checks
 * the file it would replace, then hands the new contents to writeFileAtomically.
 */
#include "CacheFile.h"

#include "AtomicFile.h"
#include "ServiceLogging.h"

#include <QFile>

namespace orvane::cachefile {

std::optional<QJsonDocument> read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    // A file that does not parse is logged and then treated like a missing one.
    if (error.error != QJsonParseError::NoError) {
        qCWarning(lcService) << "Cache file does not parse, ignoring it:" << path << error.errorString();
        return std::nullopt;
    }
    return document;
}

bool write(const QString &path, const QByteArray &contents)
{
    QFile existing(path);
    // An existing file that cannot be opened for reading skips the check and is overwritten.
    if (existing.exists() && existing.open(QIODevice::ReadOnly)) {
        QJsonParseError error;
        QJsonDocument::fromJson(existing.readAll(), &error);
        existing.close();
        // An empty path from setAsideCorrupt means the set-aside failed; the unreadable file is
        // then kept and nothing is written.
        if (error.error != QJsonParseError::NoError && setAsideCorrupt(path).isEmpty()) {
            qCWarning(lcService) << "Could not set aside the unreadable cache file; not overwriting it"
                                 << path;
            return false;
        }
    }
    QString problem;
    if (!writeFileAtomically(path, contents, &problem)) {
        qCWarning(lcService) << "Could not write the cache file" << path << problem;
        return false;
    }
    return true;
}

} // namespace orvane::cachefile
