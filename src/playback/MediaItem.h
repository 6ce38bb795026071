#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <cmath>

namespace orvane {

class MediaPlayer;

// One film put into the player: where it is, whether it could be opened, and how long it is.
// The player fills it in; whoever made it only watches its signals.
class MediaItem : public QObject
{
    Q_OBJECT
    // QML reads it through the player; it never names or makes one.
    QML_ANONYMOUS
    Q_PROPERTY(QUrl url READ url CONSTANT)
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)
    Q_PROPERTY(double duration READ duration NOTIFY durationChanged)
public:
    enum class Status { Unknown, ReadyToPlay, Failed };
    Q_ENUM(Status)

    explicit MediaItem(const QUrl &url, QObject *parent = nullptr);

    QUrl url() const { return m_url; }
    Status status() const { return m_status; }
    // Why the item failed, in words a viewer can read; empty while it has not failed.
    QString errorDescription() const { return m_errorDescription; }
    // Seconds; NaN while unknown or indefinite.
    double duration() const { return m_duration; }

    // Called by the player as it learns about the film. An empty description means no reason
    // is known.
    void fail(const QString &description);
    void becomeReady();
    void setDuration(double seconds);
    void reportFailedToPlayToEnd(const QString &description);
    void reportPlayedToEnd();

Q_SIGNALS:
    void statusChanged(orvane::MediaItem::Status status);
    void durationChanged();
    // Playback cannot go on to the end as the film was made: a part is missing or damaged, or
    // the film stops early. Sent at most once per item; the player keeps playing what it can.
    void failedToPlayToEnd(const QString &errorDescription);
    void didPlayToEnd();

private:
    friend class MediaPlayer;

    QUrl m_url;
    Status m_status = Status::Unknown;
    QString m_errorDescription;
    double m_duration = std::nan("");
    bool m_reportedFailureToEnd = false;
    // The player's playlist entry for this item; 0 until it has been handed to mpv.
    qint64 m_entryId = 0;
};

} // namespace orvane
