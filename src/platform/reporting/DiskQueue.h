#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace orvane {

// A queue kept as a folder with one file per item, so that an item is on disk, whole, before
// append() returns and survives a crash or a kill. Oldest first; past the capacity the oldest
// items are dropped. Not thread-safe: the owner serialises access.
class DiskQueue
{
public:
    struct Item
    {
        QString id;
        QByteArray data;
    };
    // Tells whether a file read back is an item at all; one that is not is set aside.
    using Validator = std::function<bool(const QByteArray &)>;

    // An empty directory keeps the queue in memory only.
    DiskQueue(QString directory, QString suffix, int capacity, Validator validator = {});

    // Reads what earlier runs left, in order. Unreadable or invalid files are renamed to
    // "<name>.corrupt" and skipped.
    void load();

    // Returns the ids dropped to stay within the capacity.
    QStringList append(const QString &id, const QByteArray &data);
    void remove(const QStringList &ids);

    const QList<Item> &items() const { return m_items; }
    int size() const { return int(m_items.size()); }
    bool isEmpty() const { return m_items.isEmpty(); }
    QString directory() const { return m_directory; }

private:
    QString m_directory;
    QString m_suffix;
    int m_capacity;
    Validator m_validator;
    QList<Item> m_items;
    QList<QString> m_fileNames; // parallel to m_items
    quint64 m_nextSequence = 1;
};

} // namespace orvane
