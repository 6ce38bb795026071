#include "DownloadStore.h"

#include "Bundle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSaveFile>

Q_LOGGING_CATEGORY(lcStore, "orvane.downloads.store")

namespace orvane {

QString DownloadStore::defaultPath()
{
    const QString folder = Bundle::main().supportFolderPath();
    QDir().mkpath(folder);
    return folder + QStringLiteral("/downloads.json");
}

DownloadStore::DownloadStore(QString path)
    : m_path(std::move(path))
{
}

QList<DownloadRecord> DownloadStore::load()
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const auto records = DownloadRecordJSON::decode(file.readAll());
    if (!records) {
        qCWarning(lcStore) << "the downloads file does not decode; it will be kept aside at the next save";
        m_setAsidePending = true;
        return {};
    }
    return *records;
}

bool DownloadStore::save(const QList<DownloadRecord> &records)
{
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    if (m_setAsidePending) {
        const QString aside = m_path + QStringLiteral(".corrupt-")
            + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-hhmmss"));
        if (QFile::exists(m_path) && !QFile::rename(m_path, aside)) {
            qCWarning(lcStore) << "cannot keep the undecodable downloads file aside; not overwriting it";
            return false;
        }
        m_setAsidePending = false;
    }
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QJsonDocument(DownloadRecordJSON::encode(records)).toJson(QJsonDocument::Compact));
    return file.commit();
}

} // namespace orvane
