#pragma once

#include "DownloadRecord.h"

#include <QString>

namespace orvane {

// The downloads file in the support folder. Local storage is best effort: a missing or
// undecodable file loads as no records, and a failed write leaves the list in memory as it was.
// A file that did not decode is renamed aside before the first save replaces it.
class DownloadStore
{
public:
    // <support folder>/downloads.json, the folder created when missing.
    static QString defaultPath();

    explicit DownloadStore(QString path = defaultPath());

    QString path() const { return m_path; }
    QList<DownloadRecord> load();
    // True when the last load found a file that did not decode: what is on disk is then unknown.
    bool loadFailed() const { return m_setAsidePending; }
    bool save(const QList<DownloadRecord> &records);

private:
    QString m_path;
    bool m_setAsidePending = false;
};

} // namespace orvane
