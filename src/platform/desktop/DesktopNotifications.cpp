/*
 * Shows notifications through the freedesktop notification server and maps the server's ids back
 * to the caller's tags. show() sends Notify asynchronously and, on the reply, records the returned
 * id under the tag; a later show() with that tag passes the recorded id so the server replaces
 * that notification. The server's ActionInvoked and NotificationClosed signals, subscribed to in
 * the constructor, are looked up in that map: an action becomes actionInvoked(tag, action), and a
 * close drops the entry.
 */
#include "DesktopNotifications.h"

#include "DesktopBus.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcDesktop)

namespace orvane::desktop {

DesktopNotifications::DesktopNotifications(
    QString appName, QString appIcon, QString desktopEntry, QDBusConnection bus, QObject *parent)
    : QObject(parent)
    , m_appName(std::move(appName))
    , m_appIcon(std::move(appIcon))
    , m_desktopEntry(std::move(desktopEntry))
    , m_bus(std::move(bus))
{
    m_bus.connect(QString::fromLatin1(NotificationsBus::service), QString::fromLatin1(NotificationsBus::path),
        QString::fromLatin1(NotificationsBus::interface), QStringLiteral("ActionInvoked"), this,
        SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(QString::fromLatin1(NotificationsBus::service), QString::fromLatin1(NotificationsBus::path),
        QString::fromLatin1(NotificationsBus::interface), QStringLiteral("NotificationClosed"), this,
        SLOT(onClosed(uint, uint)));
}

void DesktopNotifications::show(const QString &tag, const Notification &notification)
{
    if (!m_bus.isConnected())
        return;
    QStringList actions;
    // The server expects the actions as one flat list alternating key and label.
    for (const auto &[key, label] : notification.actions)
        actions << key << label;
    QVariantMap hints {{QStringLiteral("desktop-entry"), m_desktopEntry}};
    if (!notification.category.isEmpty())
        hints.insert(QStringLiteral("category"), notification.category);
    // 0 asks the server for a new notification; a known id replaces that one.
    const uint replaces = m_tags.key(tag, 0);
    QDBusMessage call = QDBusMessage::createMethodCall(NotificationsBus::service, NotificationsBus::path,
        NotificationsBus::interface, QStringLiteral("Notify"));
    call << m_appName << replaces << m_appIcon << notification.summary << notification.body << actions
         << hints << int(-1);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, tag](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isError()) {
            qCDebug(lcDesktop) << "no notification server:" << reply.error().message();
            return;
        }
        // Any older id of this tag is dropped before the new one is mapped, so each tag keeps one
        // id.
        m_tags.remove(m_tags.key(tag, 0));
        m_tags.insert(reply.value(), tag);
    });
}

void DesktopNotifications::onActionInvoked(uint id, const QString &action)
{
    // The server tells every client; only ours have a tag.
    const auto it = m_tags.constFind(id);
    if (it != m_tags.constEnd())
        Q_EMIT actionInvoked(*it, action);
}

void DesktopNotifications::onClosed(uint id, uint /*reason*/)
{
    m_tags.remove(id);
}

} // namespace orvane::desktop
