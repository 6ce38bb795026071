#pragma once

#include "MediaPlayer.h"
#include "PlayerTracks.h"
#include "Usage.h"

#include <QDateTime>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace orvane {

// How far into the film a stop came, in whole percent; nothing when the position or a finite,
// positive duration is unknown.
std::optional<int> percentReached(double currentTime, double duration);

// The one player: loads a downloaded film and starts it, publishes what the player window shows
// (title, watermark data, error line), measures the time actually watched, and reports the
// start, stop and failure of playback (to the usage reporter) and failures (to the crash reporter).
class PlayerController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the application")
    Q_PROPERTY(orvane::MediaPlayer *player READ player CONSTANT)
    Q_PROPERTY(orvane::PlayerTracks *tracks READ tracks CONSTANT)
    // Each of these is empty (or an invalid date) when there is none.
    Q_PROPERTY(QString title READ titleText NOTIFY titleChanged)
    Q_PROPERTY(QDateTime screeningStart READ screeningStartDate NOTIFY screeningStartChanged)
    Q_PROPERTY(QString viewerEmail READ viewerEmailText NOTIFY viewerEmailChanged)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)
    // The film's artwork as a local file, for the desktop's media controls; empty: none.
    Q_PROPERTY(QUrl artwork READ artwork NOTIFY artworkChanged)
public:
    // Seconds on a clock that only moves forward.
    using Clock = std::function<double()>;

    // The application's controller: a player that draws through a video item, and the
    // application's usage reporting.
    explicit PlayerController(QObject *parent = nullptr);
    // usage may be null: then nothing is reported.
    explicit PlayerController(const MediaPlayer::Options &playerOptions,
        UsageReporter *usage = &Usage::reporter(), QObject *parent = nullptr);

    MediaPlayer *player() const { return m_player; }
    // The audio and subtitle menu of the film in the player.
    PlayerTracks *tracks() const { return m_tracks; }
    const std::optional<QString> &title() const { return m_title; }
    const std::optional<QDateTime> &screeningStart() const { return m_screeningStart; }
    const std::optional<QString> &viewerEmail() const { return m_viewerEmail; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }

    // Replaces whatever was playing and starts the film at asset (a package folder or a
    // playlist file). Failures arrive later through errorMessage. usage describes the screening
    // (Usage::screening) and goes with every playback event of this film.
    void load(const QUrl &asset, const QString &title, const std::optional<QDateTime> &screeningStart,
        const std::optional<QString> &viewerEmail, const UsageProperties &usage);
    // Ends playback and leaves the player empty.
    Q_INVOKABLE void stop();

    // What happens when the application quits: the stop event of a started film, then the
    // analytics client is asked for its pending uploads. Runs by itself at aboutToQuit once a
    // film has been loaded.
    void applicationWillTerminate();

    void setClock(Clock clock) { m_clock = std::move(clock); }

    QUrl artwork() const { return m_artwork; }
    // Set after load; a new load clears it.
    void setArtwork(const QUrl &fileUrl);

Q_SIGNALS:
    void titleChanged();
    void screeningStartChanged();
    void viewerEmailChanged();
    void errorMessageChanged();
    void artworkChanged();
    // Playing found the downloaded package at packageFolder damaged (see MediaItem::packageDamaged).
    void packageDamaged(const QString &packageFolder, const QStringList &files);

private:
    QString titleText() const { return m_title.value_or(QString()); }
    QDateTime screeningStartDate() const { return m_screeningStart.value_or(QDateTime()); }
    QString viewerEmailText() const { return m_viewerEmail.value_or(QString()); }
    QString errorMessageText() const { return m_errorMessage.value_or(QString()); }

    void observePlaying();
    void playingChanged(bool playing);
    void trackStopped();
    void fail(const std::optional<QString> &error, const QString &otherwise);
    void report(const QString &message, const QString &line);
    void track(UsageReporter::Event event, const UsageProperties &properties);
    void setErrorMessage(const std::optional<QString> &message);

    MediaPlayer *m_player;
    PlayerTracks *m_tracks;
    UsageReporter *m_usageReporter;
    Clock m_clock;

    std::optional<QString> m_title;
    std::optional<QDateTime> m_screeningStart;
    std::optional<QString> m_viewerEmail;
    std::optional<QString> m_errorMessage;
    QUrl m_artwork;
    QMetaObject::Connection m_statusObservation;
    QMetaObject::Connection m_failureObserver;
    QMetaObject::Connection m_damageObserver;
    UsageProperties m_usage;
    bool m_hasStarted = false;
    std::optional<double> m_playingSince;
    double m_secondsPlayed = 0;
    QMetaObject::Connection m_timeControlObservation;
    QMetaObject::Connection m_terminateObserver;
};

} // namespace orvane
