/*
 * Holds an inhibition in two places at once: the screen saver's Inhibit, which answers with a
 * cookie, and, when the portal service is registered or activatable, the portal's Inhibit, which
 * answers with a request path. setInhibited() acts only on a change and bumps a generation counter
 * each time. Each asynchronous reply carries the generation it was asked under; it is kept only if
 * that generation is still current and is undone at once otherwise. release() undoes only what has
 * already been answered.
 */
#include "ScreenSaverInhibitor.h"

#include "DesktopBus.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>

// Defined here and shared with DesktopNotifications.cpp, which declares it.
Q_LOGGING_CATEGORY(lcDesktop, "orvane.desktop")

namespace orvane::desktop {

namespace {

void unInhibit(QDBusConnection &bus, uint cookie)
{
    QDBusMessage call = QDBusMessage::createMethodCall(ScreenSaverBus::service, ScreenSaverBus::path,
        ScreenSaverBus::interface, QStringLiteral("UnInhibit"));
    call << cookie;
    bus.asyncCall(call);
}

void closeRequest(QDBusConnection &bus, const QString &request)
{
    // The portal inhibition lasts until its request object is closed.
    bus.asyncCall(QDBusMessage::createMethodCall(
        PortalBus::service, request, PortalBus::requestInterface, QStringLiteral("Close")));
}

} // namespace

ScreenSaverInhibitor::ScreenSaverInhibitor(Options options, QDBusConnection bus, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_bus(std::move(bus))
{
}

ScreenSaverInhibitor::~ScreenSaverInhibitor()
{
    // Undoes whatever inhibition has already been answered.
    setInhibited(false);
}

void ScreenSaverInhibitor::setInhibited(bool inhibited)
{
    if (inhibited == m_inhibited)
        return;
    m_inhibited = inhibited;
    // Example: on (generation 1), then off (generation 2) before the cookie arrives. The reply
    // carries 1, sees 2, and calls UnInhibit.
    ++m_generation;
    if (inhibited)
        inhibit();
    else
        release();
}

bool ScreenSaverInhibitor::portalPresent()
{
    // Checked once and cached; both queries wait synchronously on the bus.
    if (!m_portalPresent) {
        QDBusConnectionInterface *bus = m_bus.interface();
        const QString name = QString::fromLatin1(PortalBus::service);
        m_portalPresent = bus
            && (bus->isServiceRegistered(name).value()
                || bus->activatableServiceNames().value().contains(name));
    }
    return *m_portalPresent;
}

void ScreenSaverInhibitor::inhibit()
{
    // Without a bus nothing is requested, though m_inhibited is already true.
    if (!m_bus.isConnected())
        return;
    const quint64 generation = m_generation;

    QDBusMessage call = QDBusMessage::createMethodCall(
        ScreenSaverBus::service, ScreenSaverBus::path, ScreenSaverBus::interface, QStringLiteral("Inhibit"));
    call << m_options.applicationName << m_options.reason;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(
        watcher, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher *w) {
            w->deleteLater();
            const QDBusPendingReply<uint> reply = *w;
            if (reply.isError()) {
                qCDebug(lcDesktop) << "no screen saver to inhibit:" << reply.error().message();
                return;
            }
            if (generation != m_generation)
                unInhibit(m_bus, reply.value());
            else
                m_cookie = reply.value();
        });

    if (!portalPresent())
        return;
    QDBusMessage portal = QDBusMessage::createMethodCall(
        PortalBus::service, PortalBus::path, PortalBus::inhibitInterface, QStringLiteral("Inhibit"));
    // The empty string is the window identifier; the flags add up to 12, idle and suspend.
    portal << QString() << uint(PortalBus::idle | PortalBus::suspend)
           << QVariantMap {{QStringLiteral("reason"), m_options.reason}};
    auto *portalWatcher = new QDBusPendingCallWatcher(m_bus.asyncCall(portal), this);
    connect(portalWatcher, &QDBusPendingCallWatcher::finished, this,
        [this, generation](QDBusPendingCallWatcher *w) {
            w->deleteLater();
            const QDBusPendingReply<QDBusObjectPath> reply = *w;
            if (reply.isError()) {
                qCDebug(lcDesktop) << "the portal did not inhibit:" << reply.error().message();
                return;
            }
            if (generation != m_generation)
                closeRequest(m_bus, reply.value().path());
            else
                m_portalRequest = reply.value().path();
        });
}

void ScreenSaverInhibitor::release()
{
    // Requests still in flight are undone by their own replies through the generation check.
    if (m_cookie)
        unInhibit(m_bus, *m_cookie);
    m_cookie.reset();
    if (!m_portalRequest.isEmpty())
        closeRequest(m_bus, m_portalRequest);
    m_portalRequest.clear();
}

} // namespace orvane::desktop
