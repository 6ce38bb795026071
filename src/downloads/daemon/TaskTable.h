#pragma once

#include "DownloadProtocol.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace orvane::downloads {

// One task as the service keeps it on disk.
struct TaskRecord
{
    TaskInfo info;
    QString folder; // the package folder the service chose; never derived from what a client sent
    // A repair: the files of the package in `folder` to fetch again (every file when empty).
    std::optional<QStringList> repair;
};

// The service's task table: tasks.json, rewritten atomically (and flushed to disk) on every
// change of a task's state, so a crash loses nothing a client was told.
class TaskTable
{
public:
    explicit TaskTable(QString path);

    // False when a table existed but did not decode: it is set aside (".corrupt") and the table
    // starts empty. A missing table is simply empty.
    bool load();
    // Whether the table at `path` holds work to do (a task running, held until its time, or being
    // cancelled), read without touching the file: what decides if the service is worth starting
    // at log-in.
    static bool hasUnfinishedTasks(const QString &path);
    bool save() const;

    QList<TaskRecord> &records() { return m_records; }
    TaskRecord *find(const QString &id);
    void remove(const QString &id);

private:
    QString m_path;
    QList<TaskRecord> m_records;
};

} // namespace orvane::downloads
