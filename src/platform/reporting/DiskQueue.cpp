#include "DiskQueue.h"

#include "AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcQueue, "orvane.platform.queue")

namespace orvane {

namespace {

// File names start with a zero-padded sequence number, so a name sort is the queue's order.
constexpr int sequenceDigits = 16;

QString fileNameFor(quint64 sequence, const QString &id, const QString &suffix)
{
    return QStringLiteral("%1-%2%3").arg(sequence, sequenceDigits, 10, QLatin1Char('0')).arg(id, suffix);
}

} // namespace

DiskQueue::DiskQueue(QString directory, QString suffix, int capacity, Validator validator)
    : m_directory(std::move(directory))
    , m_suffix(std::move(suffix))
    , m_capacity(std::max(1, capacity))
    , m_validator(std::move(validator))
{
}

void DiskQueue::load()
{
    m_items.clear();
    m_fileNames.clear();
    if (m_directory.isEmpty())
        return;
    QDir dir(m_directory);
    const QStringList names = dir.entryList({QLatin1Char('*') + m_suffix}, QDir::Files, QDir::Name);
    for (const QString &name : names) {
        const QString stem = name.chopped(m_suffix.size());
        const qsizetype dash = stem.indexOf(QLatin1Char('-'));
        bool numbered = false;
        const quint64 sequence = stem.left(dash).toULongLong(&numbered);
        QFile file(dir.filePath(name));
        QByteArray data;
        const bool read
            = file.open(QIODevice::ReadOnly) && (data = file.readAll(), file.error() == QFile::NoError);
        file.close();
        if (dash <= 0 || !numbered || !read || (m_validator && !m_validator(data))) {
            qCWarning(lcQueue) << "setting aside an unreadable queue file" << name;
            setAsideCorrupt(file.fileName());
            continue;
        }
        m_items.append({stem.mid(dash + 1), data});
        m_fileNames.append(name);
        m_nextSequence = std::max(m_nextSequence, sequence + 1);
    }
    // A cap lowered since the last run applies at once.
    QStringList excess;
    for (qsizetype i = 0; i < m_items.size() - m_capacity; ++i)
        excess << m_items.at(i).id;
    remove(excess);
}

QStringList DiskQueue::append(const QString &id, const QByteArray &data)
{
    const QString name = fileNameFor(m_nextSequence++, id, m_suffix);
    if (!m_directory.isEmpty()) {
        QDir().mkpath(m_directory);
        // Best effort: an item that cannot be written still travels from memory this run.
        QString error;
        if (!writeFileAtomically(QDir(m_directory).filePath(name), data, &error))
            qCWarning(lcQueue) << "could not write a queue file in" << m_directory << error;
    }
    m_items.append({id, data});
    m_fileNames.append(name);

    QStringList dropped;
    while (m_items.size() > m_capacity) {
        dropped << m_items.first().id;
        remove({dropped.last()});
    }
    return dropped;
}

void DiskQueue::remove(const QStringList &ids)
{
    for (const QString &id : ids) {
        for (qsizetype i = 0; i < m_items.size(); ++i) {
            if (m_items.at(i).id != id)
                continue;
            if (!m_directory.isEmpty())
                QFile::remove(QDir(m_directory).filePath(m_fileNames.at(i)));
            m_items.removeAt(i);
            m_fileNames.removeAt(i);
            break;
        }
    }
}

} // namespace orvane
