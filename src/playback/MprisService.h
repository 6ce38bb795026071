#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>

namespace orvane {

class PlayerController;

// The player on the session bus for the desktop's media controls and media keys (MPRIS 2):
// registered while the application runs, it plays, pauses, stops and seeks the film of the
// player controller, reports its state, position and metadata, and announces every change.
class MprisService : public QObject
{
    Q_OBJECT
public:
    static constexpr auto objectPath = "/org/mpris/MediaPlayer2";
    static constexpr auto baseServiceName = "org.mpris.MediaPlayer2.orvane";

    struct Options
    {
        QString identity; // the application's name
        QString desktopEntry; // without ".desktop"
        std::function<void()> raise;
        std::function<void()> quit;
    };

    MprisService(PlayerController *controller, Options options,
        QDBusConnection bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);
    ~MprisService() override;

    // The name this service holds on the bus; empty when it could not register. Another player
    // of ours already holding the plain name makes this one an ".instance" of it.
    QString serviceName() const { return m_serviceName; }

    PlayerController *controller() const { return m_controller; }
    const Options &options() const { return m_options; }
    QVariantMap metadata() const;
    QString playbackStatus() const;
    qint64 positionMicroseconds() const;
    bool hasFilm() const;
    QDBusObjectPath trackId() const;

    void seekBy(qint64 offsetMicroseconds);
    void setPosition(const QDBusObjectPath &track, qint64 positionMicroseconds);

private:
    void announce(const char *interface, const QStringList &properties);
    void announcePlayer(const QStringList &properties);
    void filmChanged();
    void emitSeeked();

    QPointer<PlayerController> m_controller;
    Options m_options;
    QDBusConnection m_bus;
    QString m_serviceName;
    quint64 m_filmNumber = 0; // changes with every film, for the track id
};

} // namespace orvane
