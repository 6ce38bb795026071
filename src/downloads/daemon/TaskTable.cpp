/*
 * Keeps the service's tasks as a JSON object holding a version number and a "tasks" array of
 * records, each with info, folder and an optional repair list. load() replaces the records in
 * memory with what decodes and sets aside a file it cannot fully read; save() writes the whole
 * list back in one atomic write. find() and remove() work on the records in memory by id, so a
 * change reaches disk only through a later save().
 */
#include "TaskTable.h"

#include "AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcFetch)

namespace orvane::downloads {

namespace {
constexpr int tableVersion = 1;
}

TaskTable::TaskTable(QString path)
    : m_path(std::move(path))
{
}

bool TaskTable::load()
{
    // Cleared first, so a failed load leaves the table empty rather than holding stale records.
    m_records.clear();
    QFile file(m_path);
    if (!file.exists())
        return true;
    bool ok = file.open(QIODevice::ReadOnly);
    QJsonParseError parseError;
    const QJsonDocument doc = ok ? QJsonDocument::fromJson(file.readAll(), &parseError) : QJsonDocument();
    file.close();
    // parseError is read only when the open succeeded, since the && stops first; a wrong version
    // also counts as undecodable.
    ok = ok && parseError.error == QJsonParseError::NoError && doc.isObject()
        && doc.object().value(QStringLiteral("version")).toInt() == tableVersion
        && doc.object().value(QStringLiteral("tasks")).isArray();
    QList<TaskRecord> records;
    int unreadable = 0;
    if (ok) {
        for (const QJsonValue &value : doc.object().value(QStringLiteral("tasks")).toArray()) {
            const QJsonObject o = value.toObject();
            std::optional<TaskInfo> info = TaskInfo::fromJson(o.value(QStringLiteral("info")).toObject());
            const QString folder = o.value(QStringLiteral("folder")).toString();
            // A record needs decodable info and an absolute folder; a relative folder such as
            // "pkg/1" is counted unreadable and dropped.
            if (!info || folder.isEmpty() || !QFileInfo(folder).isAbsolute()) {
                ++unreadable;
                continue;
            }
            TaskRecord record {*info, folder, std::nullopt};
            // No "repair" key (or a non-array) means an ordinary download; an empty array means a
            // repair of every file.
            if (o.value(QStringLiteral("repair")).isArray()) {
                record.repair = QStringList();
                for (const QJsonValue &path : o.value(QStringLiteral("repair")).toArray())
                    record.repair->append(path.toString());
            }
            records.append(record);
        }
    }
    if (!ok) {
        qCWarning(lcFetch) << "the task table" << m_path << "does not decode; set aside, starting empty";
        setAsideCorrupt(m_path);
        return false;
    }
    m_records = records;
    if (unreadable > 0) {
        // One bad task must not cost the others: the file is kept aside as it was, the rest goes on.
        qCWarning(lcFetch) << "the task table" << m_path << "holds" << unreadable
                           << "unreadable tasks; set aside, going on without them";
        // The original is set aside before save() rewrites the path with only the good records, so
        // the next load sees no bad ones.
        setAsideCorrupt(m_path);
        save();
    }
    return true;
}

bool TaskTable::hasUnfinishedTasks(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // A file that does not parse gives an empty object and so false; a task without a state reads
    // as -1 and matches neither state.
    const QJsonObject table = QJsonDocument::fromJson(file.readAll()).object();
    for (const QJsonValue &value : table.value(QStringLiteral("tasks")).toArray()) {
        const int state = value.toObject()
                              .value(QStringLiteral("info"))
                              .toObject()
                              .value(QStringLiteral("state"))
                              .toInt(-1);
        if (state == int(TaskState::Running) || state == int(TaskState::Canceling))
            return true;
    }
    return false;
}

bool TaskTable::save() const
{
    QJsonArray tasks;
    for (const TaskRecord &r : m_records) {
        QJsonObject task {{QStringLiteral("info"), r.info.toJson()}, {QStringLiteral("folder"), r.folder}};
        // Written only when set, so an empty repair list and no repair stay distinct after a
        // reload.
        if (r.repair)
            task.insert(QStringLiteral("repair"), QJsonArray::fromStringList(*r.repair));
        tasks.append(task);
    }
    QDir().mkpath(QFileInfo(m_path).path());
    QString error;
    const QByteArray json = QJsonDocument(
        QJsonObject {{QStringLiteral("version"), tableVersion},
            {QStringLiteral("tasks"),
                tasks}}).toJson(QJsonDocument::Compact);
    // Sources may carry signed addresses: the table is its owner's alone.
    if (!writeFileAtomically(m_path, json, &error, 0600)) {
        qCWarning(lcFetch) << "cannot save the task table:" << error;
        return false;
    }
    return true;
}

TaskRecord *TaskTable::find(const QString &id)
{
    // The pointer points into m_records, so any change to the list may leave it dangling.
    for (TaskRecord &r : m_records) {
        if (r.info.id == id)
            return &r;
    }
    return nullptr;
}

void TaskTable::remove(const QString &id)
{
    // Removes every record with this id; an unknown id changes nothing.
    m_records.removeIf([&](const TaskRecord &r) { return r.info.id == id; });
}

} // namespace orvane::downloads
