#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <utility>

namespace orvane::desktop {

// Notifications through the desktop's notification server. Each is shown under a tag of ours
// (a new one with the same tag replaces it); the server's answers come back by tag.
class DesktopNotifications : public QObject
{
    Q_OBJECT
public:
    // The action a click on the notification itself invokes.
    static constexpr auto defaultAction = "default";

    struct Notification
    {
        QString summary;
        QString body;
        // Key and label of each action, in order.
        QList<std::pair<QString, QString>> actions;
        QString category; // "transfer.complete"...; empty: none
    };

    // appIcon and desktopEntry name the application (its icon and desktop entry, without
    // ".desktop") to the server.
    DesktopNotifications(QString appName, QString appIcon, QString desktopEntry,
        QDBusConnection bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);

    void show(const QString &tag, const Notification &notification);

Q_SIGNALS:
    void actionInvoked(const QString &tag, const QString &action);

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &action);
    void onClosed(uint id, uint reason);

private:
    QString m_appName;
    QString m_appIcon;
    QString m_desktopEntry;
    QDBusConnection m_bus;
    QHash<uint, QString> m_tags; // server id -> our tag
};

} // namespace orvane::desktop
