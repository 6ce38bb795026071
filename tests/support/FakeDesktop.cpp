/*
 * Serves the fake desktop's D-Bus interfaces from a thread with its own named session-bus
 * connection, so the app's calls arrive as real bus traffic. Every service object and the launcher
 * listener write into one shared State under its mutex, and the accessors copy from it under the
 * same lock. The constructor blocks until the thread has tried each requested registration; the
 * destructor ends its loop, which unregisters and disconnects.
 */
#include "FakeDesktop.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QSemaphore>

namespace orvane::test {

namespace {

using State = FakeDesktop::State;

class ScreenSaver : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    explicit ScreenSaver(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }

public Q_SLOTS:
    Q_SCRIPTABLE uint Inhibit(const QString &application, const QString &reason)
    {
        const QMutexLocker lock(&m_state->mutex);
        // nextId is one counter for all services, so each cookie, request path and new
        // notification id is distinct from the others.
        const uint cookie = m_state->nextId++;
        m_state->cookies << cookie;
        m_state->calls << QStringLiteral("Inhibit %1 %2").arg(application, reason);
        return cookie;
    }
    Q_SCRIPTABLE void UnInhibit(uint cookie)
    {
        const QMutexLocker lock(&m_state->mutex);
        m_state->cookies.removeOne(cookie);
        m_state->calls << QStringLiteral("UnInhibit %1").arg(cookie);
    }

private:
    std::shared_ptr<State> m_state;
};

class Portal : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Inhibit")
public:
    explicit Portal(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }

public Q_SLOTS:
    // Answers with a fresh request object path under the subtree PortalRequests serves, and keeps
    // it until the app closes it.
    Q_SCRIPTABLE QDBusObjectPath Inhibit(const QString &, uint flags, const QVariantMap &)
    {
        const QMutexLocker lock(&m_state->mutex);
        const QString request
            = QStringLiteral("/org/freedesktop/portal/desktop/request/%1").arg(m_state->nextId++);
        m_state->portalRequests << request;
        m_state->calls << QStringLiteral("Portal.Inhibit %1").arg(flags);
        return QDBusObjectPath(request);
    }

private:
    std::shared_ptr<State> m_state;
};

// Every request object of the portal: Close releases it.
class PortalRequests : public QDBusVirtualObject
{
public:
    explicit PortalRequests(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }
    QString introspect(const QString &) const override { return {}; }
    // Handles only Close on the Request interface; returning false leaves any other message to the
    // connection's default handling.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.interface() != QLatin1String("org.freedesktop.portal.Request")
            || message.member() != QLatin1String("Close"))
            return false;
        {
            const QMutexLocker lock(&m_state->mutex);
            m_state->portalRequests.removeOne(message.path());
            m_state->calls << QStringLiteral("Portal.Close %1").arg(message.path());
        }
        // The lock is released first; the reply lets a blocking Close call return.
        connection.send(message.createReply());
        return true;
    }

private:
    std::shared_ptr<State> m_state;
};

class Notifications : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    explicit Notifications(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }

public Q_SLOTS:
    Q_SCRIPTABLE uint Notify(const QString &appName, uint replacesId, const QString &appIcon,
        const QString &summary, const QString &body, const QStringList &actions, const QVariantMap &hints,
        int)
    {
        const QMutexLocker lock(&m_state->mutex);
        // A nonzero replacesId keeps that id, yet each call still appends a new record, so the
        // list is the full history.
        const uint id = replacesId ? replacesId : m_state->nextId++;
        m_state->notifications << FakeDesktop::Notification {
            id, appName, replacesId, appIcon, summary, body, actions, hints};
        m_state->calls << QStringLiteral("Notify %1").arg(summary);
        return id;
    }
    Q_SCRIPTABLE QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }
    Q_SCRIPTABLE void CloseNotification(uint) { }

private:
    std::shared_ptr<State> m_state;
};

class LauncherListener : public QObject
{
    Q_OBJECT
public:
    explicit LauncherListener(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }

public Q_SLOTS:
    // Receives every Update signal on the launcher-entry interface, from any sender and path, as
    // connected in run.
    void update(const QString &appUri, const QVariantMap &properties)
    {
        const QMutexLocker lock(&m_state->mutex);
        m_state->launcherUpdates << FakeDesktop::LauncherUpdate {appUri, properties};
    }

private:
    std::shared_ptr<State> m_state;
};

} // namespace

class FakeDesktop::Thread : public QThread
{
public:
    Thread(Options options, std::shared_ptr<State> state)
        : m_options(options)
        , m_state(std::move(state))
    {
    }

    QSemaphore started;
    // Written by run before it releases started and read by the constructor after acquiring it, so
    // the semaphore orders the two.
    bool ready = false;
    // The object's address makes the name unique, so several FakeDesktops in one process each get
    // a connection of their own.
    QString connectionName = QStringLiteral("fake-desktop-%1").arg(quintptr(this));

protected:
    // Everything is created inside run, so it belongs to this thread and its slots are called from
    // this thread's event loop; the inner scope destroys them and the connection handle before
    // disconnectFromBus.
    void run() override
    {
        {
            QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName);
            ScreenSaver screenSaver(m_state);
            Portal portal(m_state);
            PortalRequests requests(m_state);
            Notifications notifications(m_state);
            LauncherListener launcher(m_state);
            // The chain of && short-circuits: after the first failure, later services are not
            // registered and ready stays false.
            ready = bus.isConnected();
            const auto exportSlots = QDBusConnection::ExportScriptableSlots;
            if (m_options.screenSaver)
                ready = ready && bus.registerObject("/org/freedesktop/ScreenSaver", &screenSaver, exportSlots)
                    && bus.registerService("org.freedesktop.ScreenSaver");
            if (m_options.portal)
                ready = ready && bus.registerObject("/org/freedesktop/portal/desktop", &portal, exportSlots)
                    && bus.registerVirtualObject(
                        "/org/freedesktop/portal/desktop/request", &requests, QDBusConnection::SubPath)
                    && bus.registerService("org.freedesktop.portal.Desktop");
            if (m_options.notifications)
                ready = ready
                    && bus.registerObject("/org/freedesktop/Notifications", &notifications, exportSlots)
                    && bus.registerService("org.freedesktop.Notifications");
            // Empty service and path match the signal from any sender.
            ready = ready
                && bus.connect(QString(), QString(), "com.canonical.Unity.LauncherEntry", "Update", &launcher,
                    SLOT(update(QString, QVariantMap)));
            // Lets the constructor go on before exec; calls arriving in between wait in the queue
            // until the loop runs.
            started.release();
            exec();
            bus.unregisterService("org.freedesktop.ScreenSaver");
            bus.unregisterService("org.freedesktop.portal.Desktop");
            bus.unregisterService("org.freedesktop.Notifications");
        }
        // Drops the named connection after the scope has destroyed the service objects and the
        // local handle.
        QDBusConnection::disconnectFromBus(connectionName);
    }

private:
    Options m_options;
    std::shared_ptr<State> m_state;
};

FakeDesktop::FakeDesktop()
    : FakeDesktop(Options {})
{
}

FakeDesktop::FakeDesktop(Options options)
    : m_state(std::make_shared<State>())
    , m_thread(std::make_unique<Thread>(options, m_state))
{
    m_thread->start();
    // Blocks until run has tried every registration.
    m_thread->started.acquire();
    m_ready = m_thread->ready;
}

FakeDesktop::~FakeDesktop()
{
    // quit ends exec, after which run unregisters the services and disconnects; wait returns once
    // that is done.
    m_thread->quit();
    m_thread->wait();
}

QStringList FakeDesktop::calls() const
{
    // The service thread writes concurrently, so each accessor copies under the mutex.
    const QMutexLocker lock(&m_state->mutex);
    return m_state->calls;
}

int FakeDesktop::activeInhibitions() const
{
    const QMutexLocker lock(&m_state->mutex);
    return int(m_state->cookies.size());
}

int FakeDesktop::activePortalRequests() const
{
    const QMutexLocker lock(&m_state->mutex);
    return int(m_state->portalRequests.size());
}

QList<FakeDesktop::Notification> FakeDesktop::notifications() const
{
    const QMutexLocker lock(&m_state->mutex);
    return m_state->notifications;
}

QList<FakeDesktop::LauncherUpdate> FakeDesktop::launcherUpdates() const
{
    const QMutexLocker lock(&m_state->mutex);
    return m_state->launcherUpdates;
}

void FakeDesktop::invokeAction(uint id, const QString &action)
{
    // Sent on the fake desktop's connection with no destination, so it reaches every client
    // matching the signal; the id and action are not checked against recorded notifications.
    QDBusMessage signal = QDBusMessage::createSignal(
        "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked");
    signal << id << action;
    QDBusConnection(m_thread->connectionName).send(signal);
}

} // namespace orvane::test

#include "FakeDesktop.moc"
