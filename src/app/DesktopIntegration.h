#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

namespace orvane {

class DownloadManager;
class MprisService;
class PlayerController;

namespace desktop {
class DesktopNotifications;
class LauncherEntry;
class ScreenSaverInhibitor;
} // namespace desktop

// The app on the desktop: the screen stays awake while a film plays, the media controls drive
// the player, finished and failed downloads are told in notifications while the main window is
// not in front, and the launcher shows the progress of running downloads.
class DesktopIntegration : public QObject
{
    Q_OBJECT
public:
    static constexpr auto desktopEntry = "orvane-player";

    struct Hooks
    {
        std::function<bool()> mainWindowActive;
        // Brings the main window forward on a screening's card, then does action on it ("play",
        // "retry"; empty: nothing more).
        std::function<void(const QString &id, const QString &action)> showScreening;
        std::function<void()> raise;
        std::function<void()> quit;
    };

    DesktopIntegration(PlayerController *player, DownloadManager *downloads, const QString &appName,
        Hooks hooks, QDBusConnection bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);
    ~DesktopIntegration() override;

    MprisService *mpris() const { return m_mpris; }

private:
    void playbackChanged();
    void downloadCompleted(const QString &rentalId);
    void downloadFailed(const QString &rentalId, const QString &reason);
    void notificationAction(const QString &tag, const QString &action);
    void updateLauncher();

    QPointer<PlayerController> m_player;
    QPointer<DownloadManager> m_downloads;
    Hooks m_hooks;
    desktop::ScreenSaverInhibitor *m_inhibitor;
    desktop::DesktopNotifications *m_notifications;
    desktop::LauncherEntry *m_launcher;
    MprisService *m_mpris;
};

} // namespace orvane
