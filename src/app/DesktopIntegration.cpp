/*
 * Connects the player and the download manager to desktop services on the given D-Bus connection:
 * a screen-saver inhibitor, desktop notifications, a launcher entry and an MPRIS service, all
 * owned as children of this object. Player state changes switch the inhibition on and off.
 * Completed and failed downloads raise notifications tagged with the rental id, and a chosen
 * action is turned back into an id and handed to the showScreening hook. Changes to download
 * records, progress or pauses recompute the launcher's progress bar.
 */
#include "DesktopIntegration.h"

#include "DesktopNotifications.h"
#include "DownloadManager.h"
#include "LauncherEntry.h"
#include "MprisService.h"
#include "PlayerController.h"
#include "ScreenSaverInhibitor.h"

namespace orvane {

namespace {

// A tag is one of these prefixes plus the rental id, so notificationAction can recover the id from
// the text after the first colon.
const QString readyTag = QStringLiteral("ready:");
const QString failedTag = QStringLiteral("failed:");

} // namespace

DesktopIntegration::DesktopIntegration(PlayerController *player, DownloadManager *downloads,
    const QString &appName, Hooks hooks, QDBusConnection bus, QObject *parent)
    : QObject(parent)
    , m_player(player)
    , m_downloads(downloads)
    , m_hooks(std::move(hooks))
    , m_inhibitor(new desktop::ScreenSaverInhibitor({appName, QStringLiteral("Playing a film")}, bus, this))
    , m_notifications(new desktop::DesktopNotifications(
          appName, QString::fromLatin1(desktopEntry), QString::fromLatin1(desktopEntry), bus, this))
    , m_launcher(new desktop::LauncherEntry(
          QString::fromLatin1(desktopEntry) + QStringLiteral(".desktop"), bus, this))
    , m_mpris(new MprisService(player,
          {appName, QString::fromLatin1(desktopEntry),
              [this] {
                  // Every Hooks member may be empty, so each one is checked before it is called.
                  if (m_hooks.raise)
                      m_hooks.raise();
              },
              [this] {
                  if (m_hooks.quit)
                      m_hooks.quit();
              }},
          bus, this))
{
    // Playing keeps the screen awake; pausing, the end (mpv pauses there), a failure and the
    // window's closing (which empties the player) all stop playing.
    connect(
        player->player(), &MediaPlayer::timeControlStatusChanged, this, &DesktopIntegration::playbackChanged);
    connect(player->player(), &MediaPlayer::currentItemChanged, this, &DesktopIntegration::playbackChanged);

    connect(m_notifications, &desktop::DesktopNotifications::actionInvoked, this,
        &DesktopIntegration::notificationAction);
    // With no download manager there are no notifications or launcher progress; the inhibitor and
    // MPRIS still work.
    if (downloads) {
        connect(downloads, &DownloadManager::downloadCompleted, this, &DesktopIntegration::downloadCompleted);
        connect(downloads, &DownloadManager::downloadFailed, this, &DesktopIntegration::downloadFailed);
        connect(downloads, &DownloadManager::recordsChanged, this, &DesktopIntegration::updateLauncher);
        connect(downloads, &DownloadManager::progressChanged, this, &DesktopIntegration::updateLauncher);
        connect(downloads, &DownloadManager::pausedIdsChanged, this, &DesktopIntegration::updateLauncher);
        // Sets the launcher once so that downloads already running at construction show without
        // waiting for a signal.
        updateLauncher();
    }
}

DesktopIntegration::~DesktopIntegration()
{
    // Releases the inhibition and clears the launcher's bar and count, so neither outlives the
    // app.
    m_inhibitor->setInhibited(false);
    m_launcher->update(std::nullopt, 0);
}

void DesktopIntegration::playbackChanged()
{
    // m_player is a QPointer, so a destroyed controller reads as null here and releases the
    // inhibition.
    const MediaPlayer *player = m_player ? m_player->player() : nullptr;
    if (!player || !player->currentItem()
        || player->timeControlStatus() == MediaPlayer::TimeControlStatus::Paused)
        m_inhibitor->setInhibited(false);
    else if (player->timeControlStatus() == MediaPlayer::TimeControlStatus::Playing)
        m_inhibitor->setInhibited(true);
    // Waiting for data in the middle of a film keeps what was; a film still opening has not
    // started to play.
}

void DesktopIntegration::downloadCompleted(const QString &rentalId)
{
    // A missing mainWindowActive hook counts as not active, so the notification is still shown.
    if (m_hooks.mainWindowActive && m_hooks.mainWindowActive())
        return;
    // A rental with no record gets no notification.
    const auto record = m_downloads ? m_downloads->record(rentalId) : std::nullopt;
    if (!record)
        return;
    m_notifications->show(readyTag + rentalId,
        {QStringLiteral("Ready to screen offline"), record->title,
            {{QString::fromLatin1(desktop::DesktopNotifications::defaultAction), QStringLiteral("Show")},
                {QStringLiteral("play"), QStringLiteral("Play")}},
            QStringLiteral("transfer.complete")});
}

void DesktopIntegration::downloadFailed(const QString &rentalId, const QString &reason)
{
    if (m_hooks.mainWindowActive && m_hooks.mainWindowActive())
        return;
    const auto record = m_downloads ? m_downloads->record(rentalId) : std::nullopt;
    if (!record)
        return;
    m_notifications->show(failedTag + rentalId,
        {QStringLiteral("Download failed"), record->title + QLatin1Char('\n') + reason,
            {{QString::fromLatin1(desktop::DesktopNotifications::defaultAction), QStringLiteral("Show")},
                {QStringLiteral("retry"), QStringLiteral("Retry")}},
            QStringLiteral("transfer.error")});
}

void DesktopIntegration::notificationAction(const QString &tag, const QString &action)
{
    // section takes everything after the first colon: "failed:abc:1" gives "abc:1", and a tag with
    // no colon gives an empty id, which is ignored.
    const QString id = tag.section(QLatin1Char(':'), 1);
    if (id.isEmpty() || !m_hooks.showScreening)
        return;
    // Only "play" and "retry" are passed on; the default action or anything else becomes empty,
    // which only shows the card.
    const bool known = action == QLatin1String("play") || action == QLatin1String("retry");
    m_hooks.showScreening(id, known ? action : QString());
}

void DesktopIntegration::updateLauncher()
{
    if (!m_downloads)
        return;
    // Running: downloading and not paused. The bar is their mean progress.
    double sum = 0;
    qint64 running = 0;
    for (const DownloadRecord &record : m_downloads->records()) {
        if (record.state != DownloadRecord::State::Downloading
            || m_downloads->pausedIds().contains(record.rentalId))
            continue;
        // A download with no progress entry counts as 0.
        sum += m_downloads->progress().value(record.rentalId, 0.0);
        ++running;
    }
    // Two running downloads at 0.2 and 0.6 give a bar of 0.4 with a count of 2; with none running
    // the bar is nullopt and the count 0.
    m_launcher->update(running ? std::optional(sum / double(running)) : std::nullopt, running);
}

} // namespace orvane
