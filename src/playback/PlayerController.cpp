/*
 * Plays one film at a time and reports on it. load replaces the player's item, wires the item's
 * failure and damage signals to this controller, and starts track handling; stop undoes each step.
 * Alongside this, playingChanged adds up the seconds spent Playing by the injected clock and sends
 * PlaybackStarted on a film's first play. trackStopped sends PlaybackStopped with minutes watched
 * and percent reached, then resets; it runs on the next load, on stop and on application quit.
 * Failures go through report, which records a diagnostic, sends PlaybackFailed and sets the error
 * line shown to the viewer.
 */
#include "PlayerController.h"

#include "AnalyticsClient.h"
#include "Diagnostics.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <chrono>
#include <cmath>

namespace orvane {

namespace {

// Appended to a failure message to form the line shown to the viewer.
const QString retryHint = QStringLiteral(" \u2014 play the film again to retry.");

double steadySeconds()
{
    using namespace std::chrono;
    // A steady clock keeps wall-clock changes out of the played seconds; only differences between
    // two readings are used.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

std::optional<int> percentReached(double currentTime, double duration)
{
    if (!std::isfinite(currentTime) || !std::isfinite(duration) || duration <= 0)
        return std::nullopt;
    // mpv's position may pass the container's duration by a frame at the very end.
    const double reached = std::clamp(currentTime, 0.0, duration);
    // For example, 4500 s of 5400 s gives 83.33, truncated to 83; reaching the end gives 100.
    return int(std::trunc(reached / duration * 100));
}

PlayerController::PlayerController(QObject *parent)
    : PlayerController(MediaPlayer::Options {}, &Usage::reporter(), parent)
{
}

PlayerController::PlayerController(
    const MediaPlayer::Options &playerOptions, UsageReporter *usage, QObject *parent)
    : QObject(parent)
    , m_player(new MediaPlayer(playerOptions, this))
    , m_tracks(new PlayerTracks(m_player, this))
    , m_usageReporter(usage)
    , m_clock(steadySeconds)
{
}

void PlayerController::load(const QUrl &asset, const QString &title,
    const std::optional<QDateTime> &screeningStart, const std::optional<QString> &viewerEmail,
    const UsageProperties &usage)
{
    // The previous film's stop event is sent first, while m_usage still holds that film's
    // properties.
    trackStopped();
    m_usage = usage;
    observePlaying();
    setErrorMessage(std::nullopt);
    setArtwork({});

    if (m_title != title) {
        m_title = title;
        Q_EMIT titleChanged();
    }
    if (m_screeningStart != screeningStart) {
        m_screeningStart = screeningStart;
        Q_EMIT screeningStartChanged();
    }
    if (m_viewerEmail != viewerEmail) {
        m_viewerEmail = viewerEmail;
        Q_EMIT viewerEmailChanged();
    }

    auto *item = new MediaItem(asset);
    // Each load drops the previous item's connections, so a late failure from the old item is not
    // reported against the new film.
    disconnect(m_statusObservation);
    m_statusObservation
        = connect(item, &MediaItem::statusChanged, this, [this, item](MediaItem::Status status) {
              if (status != MediaItem::Status::Failed)
                  return;
              const QString error = item->errorDescription();
              fail(error.isEmpty() ? std::nullopt : std::optional(error), QStringLiteral("Playback failed"));
          });
    disconnect(m_failureObserver);
    m_failureObserver
        = connect(item, &MediaItem::failedToPlayToEnd, this, [this, item](const QString &error) {
              const QString message = error.isEmpty() ? QStringLiteral("Playback interrupted") : error;
              // Playing again meets the same bytes; fetching the bad files again is what helps.
              if (item->isCheckedPackage())
                  report(message, QStringLiteral("Part of the film is damaged. Use Repair on its card."));
              else
                  report(message, message + retryHint);
          });
    disconnect(m_damageObserver);
    // The package folder is taken from the path mpv is given and captured, so packageDamaged names
    // the package together with its bad files.
    const QString folder = QFileInfo(mediaPathFor(asset)).absolutePath();
    m_damageObserver = connect(item, &MediaItem::packageDamaged, this,
        [this, folder](const QStringList &files) { Q_EMIT packageDamaged(folder, files); });

    m_player->replaceCurrentItem(item);
    m_tracks->begin(mediaPathFor(asset));
    m_player->play();
}

void PlayerController::stop()
{
    // While the item is still in the player, so that the stop event carries the position.
    trackStopped();
    m_player->pause();
    m_player->replaceCurrentItem(nullptr);
    m_tracks->end();
    disconnect(m_statusObservation);
    m_statusObservation = {};
    disconnect(m_failureObserver);
    m_failureObserver = {};
    disconnect(m_damageObserver);
    m_damageObserver = {};
}

void PlayerController::observePlaying()
{
    // The connections are made only once per controller, however many films are loaded.
    if (m_timeControlObservation)
        return;
    m_timeControlObservation = connect(m_player, &MediaPlayer::timeControlStatusChanged, this,
        [this](MediaPlayer::TimeControlStatus status) {
            playingChanged(status == MediaPlayer::TimeControlStatus::Playing);
        });
    if (QCoreApplication *application = QCoreApplication::instance())
        m_terminateObserver = connect(
            application, &QCoreApplication::aboutToQuit, this, &PlayerController::applicationWillTerminate);
}

void PlayerController::applicationWillTerminate()
{
    trackStopped();
    // Asking for the pending uploads lets the client hand over what it still holds before the
    // process ends; the list itself is of no use here.
    if (m_usageReporter && m_usageReporter->analytics())
        (void)m_usageReporter->analytics()->pendingUploads();
}

void PlayerController::playingChanged(bool playing)
{
    if (!m_player->currentItem())
        return;
    if (playing) {
        // A repeated Playing report does not restart the running interval.
        if (m_playingSince)
            return;
        m_playingSince = m_clock();
        // PlaybackStarted is sent once per film; pausing and resuming does not send it again.
        if (!m_hasStarted) {
            m_hasStarted = true;
            track(UsageReporter::Event::PlaybackStarted, m_usage);
        }
    } else if (m_playingSince) {
        // For example, playing from 100.0 to 160.5 on the clock adds 60.5 seconds.
        m_secondsPlayed += m_clock() - *m_playingSince;
        m_playingSince.reset();
    }
}

void PlayerController::trackStopped()
{
    // A film that never played sends no stop event; only its counters are reset.
    if (!m_hasStarted) {
        m_hasStarted = false;
        m_playingSince.reset();
        m_secondsPlayed = 0;
        return;
    }
    if (m_playingSince)
        m_secondsPlayed += m_clock() - *m_playingSince;

    UsageProperties properties = m_usage;
    properties.insert(QStringLiteral("minutes_watched"), Usage::tenths(m_secondsPlayed, 60));
    // The percentage needs the item still in the player, which is why stop calls this before
    // removing it.
    if (m_player->currentItem()) {
        if (const auto percent = percentReached(m_player->currentTime(), m_player->duration()))
            properties.insert(QStringLiteral("percent_reached"), qint64(*percent));
    }
    track(UsageReporter::Event::PlaybackStopped, properties);

    m_hasStarted = false;
    m_playingSince.reset();
    m_secondsPlayed = 0;
}

void PlayerController::fail(const std::optional<QString> &error, const QString &otherwise)
{
    // The item's own error text is preferred; otherwise is used when there is none.
    const QString message = error.value_or(otherwise);
    report(message, message + retryHint);
}

void PlayerController::report(const QString &message, const QString &line)
{
    Diagnostics::captureMessage(QStringLiteral("Playback: ") + message);
    UsageProperties properties = m_usage;
    properties.insert(QStringLiteral("reason"), message);
    track(UsageReporter::Event::PlaybackFailed, properties);
    setErrorMessage(line);
}

void PlayerController::track(UsageReporter::Event event, const UsageProperties &properties)
{
    if (m_usageReporter)
        m_usageReporter->track(event, properties);
}

void PlayerController::setArtwork(const QUrl &fileUrl)
{
    // The signal is emitted only on a real change; MprisService re-announces Metadata on each
    // artworkChanged.
    if (m_artwork == fileUrl)
        return;
    m_artwork = fileUrl;
    Q_EMIT artworkChanged();
}

void PlayerController::setErrorMessage(const std::optional<QString> &message)
{
    if (m_errorMessage == message)
        return;
    m_errorMessage = message;
    Q_EMIT errorMessageChanged();
}

} // namespace orvane
