/*
 * Two D-Bus adaptors put the MprisService on the bus. The root one answers for the application
 * (identity, raise, quit), and the player one answers for the film (status, metadata, volume,
 * position and the transport commands). Both forward reads and commands to the service or to its
 * controller's player. The rate is fixed at 1.0, and setRate, Next, Previous and OpenUri do
 * nothing. Qt's D-Bus layer exposes the Q_PROPERTY names, and MprisService::announce reads them
 * back by name, so renaming one changes what the bus sees and what gets announced.
 */
#pragma once

#include "MprisService.h"

#include <QDBusAbstractAdaptor>
#include <QDBusObjectPath>
#include <QStringList>
#include <QVariantMap>

namespace orvane {

// org.mpris.MediaPlayer2: the application.
class MprisRootAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ canQuit)
    Q_PROPERTY(bool CanRaise READ canRaise)
    Q_PROPERTY(bool HasTrackList READ hasTrackList)
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QString DesktopEntry READ desktopEntry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ supportedUriSchemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ supportedMimeTypes)
public:
    explicit MprisRootAdaptor(MprisService *service);

    // CanQuit and CanRaise are true only when the options carry a callback, the same test Raise
    // and Quit make before calling it.
    bool canQuit() const { return bool(m_service->options().quit); }
    bool canRaise() const { return bool(m_service->options().raise); }
    bool hasTrackList() const { return false; }
    QString identity() const { return m_service->options().identity; }
    QString desktopEntry() const { return m_service->options().desktopEntry; }
    // Films are opened from the screenings, never by address.
    QStringList supportedUriSchemes() const { return {}; }
    QStringList supportedMimeTypes() const { return {}; }

public Q_SLOTS:
    void Raise();
    void Quit();

private:
    // The adaptor is a child of this service, so the pointer stays valid for the adaptor's whole
    // life.
    MprisService *m_service;
};

// org.mpris.MediaPlayer2.Player: the film.
class MprisPlayerAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(double Rate READ rate WRITE setRate)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(double Volume READ volume WRITE setVolume)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(double MinimumRate READ rate)
    Q_PROPERTY(double MaximumRate READ rate)
    Q_PROPERTY(bool CanGoNext READ no)
    Q_PROPERTY(bool CanGoPrevious READ no)
    Q_PROPERTY(bool CanPlay READ hasFilm)
    Q_PROPERTY(bool CanPause READ hasFilm)
    Q_PROPERTY(bool CanSeek READ hasFilm)
    Q_PROPERTY(bool CanControl READ yes)
public:
    explicit MprisPlayerAdaptor(MprisService *service);

    QString playbackStatus() const { return m_service->playbackStatus(); }
    // MinimumRate and MaximumRate read this same 1.0, so clients see a range of exactly one rate,
    // and setRate ignores what they write.
    double rate() const { return 1.0; }
    void setRate(double) { }
    QVariantMap metadata() const { return m_service->metadata(); }
    double volume() const;
    void setVolume(double volume);
    // The position is in microseconds and is 0 while no film is loaded.
    qlonglong position() const { return m_service->positionMicroseconds(); }
    // CanPlay, CanPause and CanSeek all read this; MprisService::filmChanged announces all three
    // whenever the film changes.
    bool hasFilm() const { return m_service->hasFilm(); }
    bool no() const { return false; }
    bool yes() const { return true; }

public Q_SLOTS:
    void Next() { }
    void Previous() { }
    void Pause();
    void PlayPause();
    void Stop();
    void Play();
    void Seek(qlonglong offset);
    void SetPosition(const QDBusObjectPath &trackId, qlonglong position);
    void OpenUri(const QString &) { }

Q_SIGNALS:
    // MprisService::emitSeeked emits this with the new position in microseconds after the player
    // reports a seek.
    void Seeked(qlonglong position);

private:
    MprisService *m_service;
};

} // namespace orvane
