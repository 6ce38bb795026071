#pragma once

// A desktop on the test session bus: a screen saver, a portal, a notification server and a
// listener for launcher-entry signals, each recording what the app asked of it. It runs on a
// thread and a connection of its own, so the app's calls travel over the bus as they do on a
// real desktop, and a blocking call never waits on the test's own event loop.

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <memory>

namespace orvane::test {

class FakeDesktop
{
public:
    struct Options
    {
        bool screenSaver = true;
        bool portal = false;
        bool notifications = true;
    };

    struct Notification
    {
        uint id = 0;
        QString appName;
        uint replacesId = 0;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions; // key, label, key, label...
        QVariantMap hints;
    };

    struct LauncherUpdate
    {
        QString appUri;
        QVariantMap properties;
    };

    explicit FakeDesktop(Options options);
    FakeDesktop();
    ~FakeDesktop();

    // True once every service of the options holds its name on the bus.
    bool isReady() const { return m_ready; }

    // Each call as "Inhibit <application> <reason>", "UnInhibit <cookie>", "Portal.Inhibit <flags>",
    // "Portal.Close <request>", in order.
    QStringList calls() const;
    // Screen-saver inhibitions and portal requests not yet released.
    int activeInhibitions() const;
    int activePortalRequests() const;
    QList<Notification> notifications() const;
    QList<LauncherUpdate> launcherUpdates() const;

    // What a click on a notification's action sends to every client.
    void invokeAction(uint id, const QString &action);

    struct State
    {
        mutable QMutex mutex;
        QStringList calls;
        QList<uint> cookies;
        QStringList portalRequests;
        QList<Notification> notifications;
        QList<LauncherUpdate> launcherUpdates;
        uint nextId = 1;
    };

private:
    class Thread;
    std::shared_ptr<State> m_state;
    std::unique_ptr<Thread> m_thread;
    bool m_ready = false;
};

} // namespace orvane::test
