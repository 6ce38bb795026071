#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <optional>

namespace orvane::desktop {

// The application's entry in the task manager or dock: a progress bar and a count, told with
// the launcher-entry signals that the KDE task manager and common docks read.
class LauncherEntry : public QObject
{
    Q_OBJECT
public:
    // desktopId: the desktop entry's file name ("orvane-player.desktop").
    explicit LauncherEntry(
        QString desktopId, QDBusConnection bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);

    // progress from 0 to 1 and a count; no progress clears both.
    void update(std::optional<double> progress, qint64 count);

private:
    QString m_appUri;
    QDBusConnection m_bus;
    std::optional<double> m_progress;
    qint64 m_count = 0;
    bool m_sent = false;
};

} // namespace orvane::desktop
