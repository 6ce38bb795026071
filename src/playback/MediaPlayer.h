#pragma once

#include "MediaItem.h"
#include "MediaTracks.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

struct mpv_handle;

namespace orvane {

struct PackageCheck;

// What a log line of the player says about the film it is playing: nothing, or why the film
// cannot play to its end as it was made. mpv plays on over a missing or damaged part and ends
// such a film "successfully", so its log is where the damage shows.
std::optional<QString> playbackFaultFromLog(QByteArrayView level, QByteArrayView prefix, QByteArrayView text);

// The address mpv is given for a media asset: a package folder stands for its master playlist.
// Empty when the asset is not a file on this machine.
QString mediaPathFor(const QUrl &asset);

// The one media player over libmpv: a current item, play and pause, its playing state, position
// and volume. Everything here is touched on the main thread; mpv's own threads only wake it up.
class MediaPlayer : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the player controller")
    Q_PROPERTY(orvane::MediaItem *currentItem READ currentItem NOTIFY currentItemChanged)
    Q_PROPERTY(TimeControlStatus timeControlStatus READ timeControlStatus NOTIFY timeControlStatusChanged)
    Q_PROPERTY(double position READ position NOTIFY positionChanged)
    Q_PROPERTY(double duration READ duration NOTIFY durationChanged)
    Q_PROPERTY(double volume READ volume WRITE setVolume NOTIFY volumeChanged)
    Q_PROPERTY(bool muted READ isMuted WRITE setMuted NOTIFY mutedChanged)
    Q_PROPERTY(bool allowsExternalPlayback READ allowsExternalPlayback CONSTANT)
public:
    enum class TimeControlStatus { Paused, WaitingToPlay, Playing };
    Q_ENUM(TimeControlStatus)

    struct Options
    {
        // "libmpv" draws through a video item (see VideoItem); "null" draws nowhere (tests, tools).
        QString videoOutput = QStringLiteral("libmpv");
        // Empty: mpv picks the system's audio output.
        QString audioOutput;
        double speed = 1.0;
        // Further mpv options, for tests and benchmarks.
        QVariantMap extra;
    };

    // Shared with the video item on the render thread: the mpv handle, kept alive until every
    // render context made from it is freed, and a way to tell the player about them.
    class RenderLink
    {
    public:
        mpv_handle *handle() const { return m_handle.get(); }
        void renderContextCreated();
        void renderContextFreed();

    private:
        friend class MediaPlayer;
        explicit RenderLink(std::shared_ptr<mpv_handle> handle, MediaPlayer *player);
        void notify(int change);
        void detach();

        std::shared_ptr<mpv_handle> m_handle;
        std::mutex m_mutex;
        MediaPlayer *m_player;
    };

    explicit MediaPlayer(QObject *parent = nullptr);
    explicit MediaPlayer(const Options &options, QObject *parent = nullptr);
    ~MediaPlayer() override;

    const Options &options() const { return m_options; }

    MediaItem *currentItem() const { return m_item; }
    // Takes the item (the player becomes its parent) and starts loading it; the previous item is
    // dropped. Null leaves the player empty.
    void replaceCurrentItem(MediaItem *item);

    Q_INVOKABLE void play();
    Q_INVOKABLE void pause();
    Q_INVOKABLE void seek(double seconds);

    TimeControlStatus timeControlStatus() const { return m_timeControlStatus; }
    // Seconds, read from the player at this moment; NaN when there is no position.
    double currentTime() const;
    // The last position the player reported, for the controls.
    double position() const { return m_position; }
    double duration() const;
    double volume() const { return m_volume; }
    void setVolume(double volume);
    bool isMuted() const { return m_muted; }
    void setMuted(bool muted);
    // Nothing is ever sent to another device.
    bool allowsExternalPlayback() const { return false; }

    // Null until the first film is given to the player (renderLinkChanged then).
    std::shared_ptr<RenderLink> renderLink() const { return m_renderLink; }
    // libmpv is running: a film has been given to the player since it was made.
    bool isStarted() const { return bool(m_mpv); }

    // The audio and subtitle tracks of the current film as mpv last reported them.
    const QList<MediaTrack> &tracks() const { return m_tracks; }
    // Plays the track with this id of its kind; no id: none of that kind.
    void selectTrack(MediaTrack::Kind kind, std::optional<qint64> id);
    // Adds a WebVTT subtitle file (a path, or "memory://" and the text) beside the film's own
    // tracks without showing it.
    void addSubtitles(const QString &source, const QString &title, const QString &language);
    // Reads the track list now rather than when mpv next reports it.
    void refreshTracks();

Q_SIGNALS:
    void currentItemChanged();
    void timeControlStatusChanged(orvane::MediaPlayer::TimeControlStatus status);
    void positionChanged();
    void durationChanged();
    void volumeChanged();
    void mutedChanged();
    void tracksChanged();
    // The player has jumped to a new position and plays (or stands) there.
    void seeked();
    // libmpv has been made: video items can draw from it now.
    void renderLinkChanged();

private:
    enum class Property : quint64 {
        Pause = 1,
        CoreIdle,
        TimePos,
        Duration,
        EofReached,
        Volume,
        Mute,
        TrackList
    };

    void ensureStarted();
    void scheduleEventDrain();
    void drainEvents();
    void handlePropertyChange(Property property, const void *data, int format);
    void handleEndOfFile(qint64 entryId, int reason, int error);
    void handleEndReached();
    void setTracks(const QList<MediaTrack> &tracks);
    void renderContextCountChanged(int change);
    bool canShowVideo() const;
    void startLoading();
    void hashPackage(MediaItem *item, const PackageCheck &check);
    void updateTimeControlStatus();

    Options m_options;
    std::shared_ptr<mpv_handle> m_mpv;
    std::shared_ptr<RenderLink> m_renderLink;
    std::atomic_bool m_drainScheduled = false;
    bool m_startTried = false;

    QPointer<MediaItem> m_item;
    qint64 m_activeEntryId = 0; // the entry mpv is playing now, from its start to its end
    int m_renderContexts = 0;
    bool m_pause = true;
    bool m_coreIdle = true;
    bool m_eofReached = false;
    double m_position = std::nan("");
    double m_volume = 100.0;
    bool m_muted = false;
    QList<MediaTrack> m_tracks;
    bool m_seeking = false;
    TimeControlStatus m_timeControlStatus = TimeControlStatus::Paused;
    // One package check at a time, beside the playing film.
    QThreadPool m_checkPool;
};

} // namespace orvane
