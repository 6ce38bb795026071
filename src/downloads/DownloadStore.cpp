/*
 * Loads and saves the list of download records as one JSON file. `load` remembers when the file
 * would not decode, and the next `save` first moves that file aside before replacing it. Writes go
 * through an atomic file write.
 */
#include "DownloadStore.h"

#include "AtomicFile.h"
#include "Bundle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcStore, "orvane.downloads.store")

namespace orvane {

QString DownloadStore::defaultPath()
{
    const QString folder = Bundle::main().supportFolderPath();
    // The support folder is created before its path is handed out.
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
    // A missing or unreadable file is simply an empty list and does not schedule a set-aside.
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
        // An empty result from `setAsideCorrupt` counts as failure. The write is then refused so
        // the undecodable file is not lost. If the file has vanished in the meantime, there is
        // nothing to keep.
        if (QFile::exists(m_path) && setAsideCorrupt(m_path).isEmpty()) {
            qCWarning(lcStore) << "cannot keep the undecodable downloads file aside; not overwriting it";
            return false;
        }
        // Cleared only after the old file is out of the way, so a refused save is tried again next
        // time.
        m_setAsidePending = false;
    }
    QString error;
    if (!writeFileAtomically(m_path,
            QJsonDocument(DownloadRecordJSON::encode(records)).toJson(QJsonDocument::Compact), &error)) {
        qCWarning(lcStore) << "cannot write the downloads file:" << error;
        return false;
    }
    return true;
}

} // namespace orvane
