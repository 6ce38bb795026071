#pragma once

#include "Bundle.h"
#include "DownloadManager.h"
#include "PlayerController.h"
#include "ScreeningsCommands.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QUrl>

#include <functional>
#include <memory>

#include <QQuickWindow>

namespace orvane {

class ContentView;
class CrashReporter;
class DesktopIntegration;
class Updater;

// The composition root: starts the process-wide services, owns the player controller and the
// download manager for the life of the process, and opens the two windows.
class OrvaneApp : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created once by the entry point")
    Q_PROPERTY(QString appName READ appName CONSTANT)
    Q_PROPERTY(QString versionLabel READ versionLabel CONSTANT)
    Q_PROPERTY(QString badgeLabel READ badgeLabel CONSTANT)
    Q_PROPERTY(orvane::PlayerController *playerController READ playerController CONSTANT)
    Q_PROPERTY(orvane::DownloadManager *downloadManager READ downloadManager CONSTANT)
    Q_PROPERTY(orvane::ScreeningsCommands *commands READ commands CONSTANT)
    Q_PROPERTY(orvane::CheckForUpdatesModel *checkForUpdates READ checkForUpdates CONSTANT)
public:
    static constexpr auto screeningsWindowId = "screenings";
    static constexpr auto playerWindowId = "player";
    static constexpr auto callbackScheme = "orvane-offline-player";

    explicit OrvaneApp(const Bundle &bundle, QObject *parent = nullptr);
    ~OrvaneApp() override;

    // The start-up steps, in order, then the main window.
    void start();

    // Shows the window with this identifier, creating it only if it does not exist yet.
    Q_INVOKABLE QQuickWindow *openWindow(const QString &id);
    QQuickWindow *window(const QString &id) const;

    QString appName() const { return m_bundle.appName(); }
    QString versionLabel() const { return m_bundle.versionLabel(); }
    QString badgeLabel() const { return m_bundle.badgeLabel(); }
    const Bundle &bundle() const { return m_bundle; }

    PlayerController *playerController();
    DownloadManager *downloadManager();
    ScreeningsCommands *commands() const { return m_commands; }
    CheckForUpdatesModel *checkForUpdates() const { return m_checkForUpdates; }
    Updater *updater() const { return m_updater; }
    QQmlEngine *engine() const { return m_engine.get(); }
    DesktopIntegration *desktop() const { return m_desktop; }

    // The main window in front on a screening's card; then action ("play", "retry") on it.
    void showScreening(const QString &id, const QString &action);

    // Arguments of this launch or handed over by a later one.
    void handleArguments(const QStringList &arguments);

    // The Quit command, from any window's menu or key, Qt.quit() and the desktop's media controls.
    Q_INVOKABLE void quit();
    // What quitting does; the default ends the event loop (tests watch instead).
    void setQuitHandler(std::function<void()> handler) { m_quitHandler = std::move(handler); }

Q_SIGNALS:
    // An orvane-offline-player: address, for the web sign-in to accept or ignore.
    void callbackURLReceived(const QUrl &url);

private:
    void markDevelopmentBuild();
    // The main window's controller, with this build's service and the process's controllers.
    std::unique_ptr<ContentView> makeContentView();

    Bundle m_bundle;
    std::unique_ptr<QQmlEngine> m_engine;
    Updater *m_updater = nullptr;
    std::unique_ptr<CrashReporter> m_crashReporter;
    ScreeningsCommands *m_commands = nullptr;
    CheckForUpdatesModel *m_checkForUpdates = nullptr;
    PlayerController *m_playerController = nullptr;
    BackgroundDownloadSession *m_downloadSession = nullptr;
    DownloadManager *m_downloadManager = nullptr;
    DesktopIntegration *m_desktop = nullptr;
    QHash<QString, QPointer<QQuickWindow>> m_windows;
    std::function<void()> m_quitHandler;
};

} // namespace orvane
