/*
 * Publishes the player controller's film on the session bus as one MPRIS object carrying the root
 * and player adaptors. The constructor registers the object, takes the plain service name or a
 * per-process instance name, and connects the player's and controller's change signals. Each
 * change becomes a PropertiesChanged signal naming the properties that moved, with values read
 * back through the player adaptor so the bus and the getters agree. Commands arrive in seekBy and
 * setPosition, which turn microseconds into the player's seconds and keep targets within the film.
 * A counter gives each loaded film its own track id.
 */
#include "MprisService.h"

#include "MprisAdaptors.h"
#include "PlayerController.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QLoggingCategory>

#include <cmath>

Q_DECLARE_LOGGING_CATEGORY(lcPlayback)

namespace orvane {

namespace {

constexpr char playerInterface[] = "org.mpris.MediaPlayer2.Player";
// MPRIS positions and lengths are in microseconds, while the player's times are in seconds; this
// is the factor between them.
constexpr double microseconds = 1e6;

} // namespace

MprisService::MprisService(
    PlayerController *controller, Options options, QDBusConnection bus, QObject *parent)
    : QObject(parent)
    , m_controller(controller)
    , m_options(std::move(options))
    , m_bus(std::move(bus))
{
    // Both adaptors take this service as their parent; announce and emitSeeked later find the
    // player adaptor with findChild.
    new MprisRootAdaptor(this);
    new MprisPlayerAdaptor(this);
    // Without a bus connection nothing is registered or connected: m_serviceName stays empty, so
    // announce never sends anything.
    if (!m_bus.isConnected())
        return;
    if (!m_bus.registerObject(QString::fromLatin1(objectPath), this)) {
        qCWarning(lcPlayback) << "the media controls' object is taken on the session bus";
        return;
    }
    // One name per player: a second player of ours on the bus becomes an instance of it.
    const QString base = QString::fromLatin1(baseServiceName);
    // For example, with process id 4242 the second name is
    // org.mpris.MediaPlayer2.orvane.instance4242; the loop keeps the first name the bus grants.
    const QStringList names {
        base, base + QStringLiteral(".instance") + QString::number(QCoreApplication::applicationPid())};
    for (const QString &name : names) {
        if (m_bus.registerService(name)) {
            m_serviceName = name;
            break;
        }
    }
    // Without a name the signals below are still connected, but announce returns early on the
    // empty name, so nothing is sent.
    if (m_serviceName.isEmpty())
        qCWarning(lcPlayback) << "the media controls could not take a name on the session bus";

    // Each change is mapped to the MPRIS property it affects; a new current item goes through
    // filmChanged so the track id changes before Metadata is announced.
    MediaPlayer *player = controller->player();
    connect(player, &MediaPlayer::timeControlStatusChanged, this,
        [this] { announcePlayer({QStringLiteral("PlaybackStatus")}); });
    connect(player, &MediaPlayer::currentItemChanged, this, &MprisService::filmChanged);
    connect(player, &MediaPlayer::durationChanged, this,
        [this] { announcePlayer({QStringLiteral("Metadata")}); });
    connect(controller, &PlayerController::titleChanged, this,
        [this] { announcePlayer({QStringLiteral("Metadata")}); });
    connect(controller, &PlayerController::artworkChanged, this,
        [this] { announcePlayer({QStringLiteral("Metadata")}); });
    connect(
        player, &MediaPlayer::volumeChanged, this, [this] { announcePlayer({QStringLiteral("Volume")}); });
    connect(player, &MediaPlayer::mutedChanged, this, [this] { announcePlayer({QStringLiteral("Volume")}); });
    // A seek is never announced as a Position change; it goes out through the adaptor's Seeked
    // signal instead.
    connect(player, &MediaPlayer::seeked, this, &MprisService::emitSeeked);
}

MprisService::~MprisService()
{
    // The name is released only if one was taken; unregisterObject runs either way.
    if (!m_serviceName.isEmpty())
        m_bus.unregisterService(m_serviceName);
    m_bus.unregisterObject(QString::fromLatin1(objectPath));
}

bool MprisService::hasFilm() const
{
    // m_controller is a QPointer, so this turns false once the controller is destroyed, and every
    // getter and command that checks it does nothing.
    return m_controller && m_controller->player()->currentItem();
}

QDBusObjectPath MprisService::trackId() const
{
    // For example, after the third film change the id is /org/orvane/film/3.
    return QDBusObjectPath(QStringLiteral("/org/orvane/film/%1").arg(m_filmNumber));
}

QString MprisService::playbackStatus() const
{
    if (!hasFilm())
        return QStringLiteral("Stopped");
    // Any status other than Paused, including waiting to play, is reported as Playing.
    return m_controller->player()->timeControlStatus() == MediaPlayer::TimeControlStatus::Paused
        ? QStringLiteral("Paused")
        : QStringLiteral("Playing");
}

qint64 MprisService::positionMicroseconds() const
{
    if (!hasFilm())
        return 0;
    const double seconds = m_controller->player()->currentTime();
    // A NaN or infinite time reads as 0 and a negative time is clamped to 0; for example,
    // 12.3456789 s gives 12345679.
    return std::isfinite(seconds) ? qint64(std::llround(std::max(0.0, seconds) * microseconds)) : 0;
}

QVariantMap MprisService::metadata() const
{
    // With no film, the NoTrack id is the only entry in the map.
    if (!hasFilm())
        return {{QStringLiteral("mpris:trackid"),
            QVariant::fromValue(
                QDBusObjectPath(QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack")))}};
    QVariantMap map {{QStringLiteral("mpris:trackid"), QVariant::fromValue(trackId())},
        {QStringLiteral("xesam:title"), m_controller->title().value_or(m_options.identity)}};
    const double duration = m_controller->player()->duration();
    // The length is added only for a known positive duration; for example, 5400.0 s becomes
    // 5400000000.
    if (std::isfinite(duration) && duration > 0)
        map.insert(QStringLiteral("mpris:length"), qint64(std::llround(duration * microseconds)));
    if (m_controller->artwork().isValid())
        map.insert(QStringLiteral("mpris:artUrl"), m_controller->artwork().toString());
    return map;
}

void MprisService::seekBy(qint64 offsetMicroseconds)
{
    if (!hasFilm())
        return;
    MediaPlayer *player = m_controller->player();
    // For example, at 10 s an offset of -30000000 gives max(0, -20), so the seek goes to the
    // start.
    const double target
        = std::max(0.0, positionMicroseconds() / microseconds + offsetMicroseconds / microseconds);
    // Past the end there is no next film to go on to: the film ends.
    const double duration = player->duration();
    // When the duration is unknown the target is not capped.
    player->seek(std::isfinite(duration) ? std::min(target, duration) : target);
}

void MprisService::setPosition(const QDBusObjectPath &track, qint64 positionMicroseconds)
{
    // A stale track id, a negative position or (below) a target past the end is ignored rather
    // than clamped, unlike seekBy.
    if (!hasFilm() || track != trackId() || positionMicroseconds < 0)
        return;
    const double target = positionMicroseconds / microseconds;
    const double duration = m_controller->player()->duration();
    if (std::isfinite(duration) && target > duration)
        return;
    m_controller->player()->seek(target);
}

void MprisService::filmChanged()
{
    // The id changes on every film change, including a change to no film, so a SetPosition aimed
    // at the earlier film no longer matches trackId.
    ++m_filmNumber;
    announcePlayer({QStringLiteral("Metadata"), QStringLiteral("PlaybackStatus"), QStringLiteral("CanPlay"),
        QStringLiteral("CanPause"), QStringLiteral("CanSeek")});
}

void MprisService::emitSeeked()
{
    // The signal is sent through the adaptor so that it appears on the player interface; when no
    // adaptor is found, nothing is emitted.
    if (auto *adaptor = findChild<MprisPlayerAdaptor *>())
        Q_EMIT adaptor->Seeked(positionMicroseconds());
}

void MprisService::announcePlayer(const QStringList &properties)
{
    announce(playerInterface, properties);
}

// Builds org.freedesktop.DBus.Properties.PropertiesChanged by hand: the interface name, the
// changed values and an empty invalidated list.
void MprisService::announce(const char *interface, const QStringList &properties)
{
    if (m_serviceName.isEmpty())
        return;
    auto *adaptor = findChild<MprisPlayerAdaptor *>();
    QVariantMap changed;
    for (const QString &name : properties)
        changed.insert(name, adaptor->property(name.toLatin1().constData()));
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(objectPath),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
    signal << QString::fromLatin1(interface) << changed << QStringList();
    m_bus.send(signal);
}

// Adaptors

MprisRootAdaptor::MprisRootAdaptor(MprisService *service)
    : QDBusAbstractAdaptor(service)
    , m_service(service)
{
}

void MprisRootAdaptor::Raise()
{
    // raise is called only when set, since calling an empty std::function throws.
    if (m_service->options().raise)
        m_service->options().raise();
}

void MprisRootAdaptor::Quit()
{
    if (m_service->options().quit)
        m_service->options().quit();
}

MprisPlayerAdaptor::MprisPlayerAdaptor(MprisService *service)
    : QDBusAbstractAdaptor(service)
    , m_service(service)
{
}

double MprisPlayerAdaptor::volume() const
{
    const MediaPlayer *player = m_service->controller()->player();
    // A muted player reports 0.0; otherwise the player's 0–100 volume is scaled to 0–1, for
    // example 65 becomes 0.65.
    return player->isMuted() ? 0.0 : player->volume() / 100.0;
}

void MprisPlayerAdaptor::setVolume(double volume)
{
    MediaPlayer *player = m_service->controller()->player();
    // Setting a volume always unmutes; the value is clamped first, so 1.4 is stored as 100.
    player->setMuted(false);
    player->setVolume(std::clamp(volume, 0.0, 1.0) * 100.0);
}

void MprisPlayerAdaptor::Pause()
{
    if (m_service->hasFilm())
        m_service->controller()->player()->pause();
}

void MprisPlayerAdaptor::PlayPause()
{
    if (!m_service->hasFilm())
        return;
    MediaPlayer *player = m_service->controller()->player();
    // Paused switches to play; any other status pauses.
    if (player->timeControlStatus() == MediaPlayer::TimeControlStatus::Paused)
        player->play();
    else
        player->pause();
}

void MprisPlayerAdaptor::Stop()
{
    // Stop goes through the controller rather than the player, so the usage stop event is sent and
    // the item is removed.
    if (m_service->hasFilm())
        m_service->controller()->stop();
}

void MprisPlayerAdaptor::Play()
{
    if (m_service->hasFilm())
        m_service->controller()->player()->play();
}

void MprisPlayerAdaptor::Seek(qlonglong offset)
{
    // The offset is relative and in microseconds; seekBy makes its own film check.
    m_service->seekBy(offset);
}

void MprisPlayerAdaptor::SetPosition(const QDBusObjectPath &trackId, qlonglong position)
{
    m_service->setPosition(trackId, position);
}

} // namespace orvane
