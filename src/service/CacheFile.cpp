#include "CacheFile.h"

#include "ServiceLogging.h"

#include <QFile>
#include <QSaveFile>

namespace orvane::cachefile {

std::optional<QJsonDocument> read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError) {
        qCWarning(lcService) << "Cache file does not parse, ignoring it:" << path << error.errorString();
        return std::nullopt;
    }
    return document;
}

bool write(const QString &path, const QByteArray &contents)
{
    QFile existing(path);
    if (existing.exists() && existing.open(QIODevice::ReadOnly)) {
        QJsonParseError error;
        QJsonDocument::fromJson(existing.readAll(), &error);
        existing.close();
        if (error.error != QJsonParseError::NoError) {
            const QString aside = path + QStringLiteral(".corrupt");
            QFile::remove(aside);
            if (!QFile::rename(path, aside))
                qCWarning(lcService) << "Could not set aside the unreadable cache file" << path;
        }
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size() || !file.commit()) {
        qCWarning(lcService) << "Could not write the cache file" << path << file.errorString();
        return false;
    }
    return true;
}

} // namespace orvane::cachefile
