#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <cmath>
#include <optional>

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
    ~MediaItem() override;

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

    // A downloaded package with a manifest: a failure to play to the end is damage that a repair
    // can mend. These files were found bad at once; hashing (cancelled with the item) names
    // the rest.
    // damageText is the failure reported when hashing finds a bad file.
    void checkPackage(const QStringList &badBySize, QFuture<QStringList> hashing, const QString &damageText);
    bool isCheckedPackage() const { return m_checkedPackage; }

Q_SIGNALS:
    void statusChanged(orvane::MediaItem::Status status);
    void durationChanged();
    // Playback cannot go on to the end as the film was made: a part is missing or damaged, or
    // the film stops early. Sent at most once per item; the player keeps playing what it can.
    void failedToPlayToEnd(const QString &errorDescription);
    void didPlayToEnd();
    // The package is damaged: these files (as its manifest names them) are not what was
    // downloaded; empty when the film could not be played to its end but every file is as
    // downloaded, so none can be named. Sent at most once, when the hashing is done.
    void packageDamaged(const QStringList &files);

private:
    friend class MediaPlayer;

    QUrl m_url;
    Status m_status = Status::Unknown;
    QString m_errorDescription;
    double m_duration = std::nan("");
    bool m_reportedFailureToEnd = false;
    void reportDamageWhenKnown();
    bool m_checkedPackage = false;
    QFuture<QStringList> m_hashing;
    std::optional<QStringList> m_badFiles; // once the hashing is done
    bool m_reportedDamage = false;
    // The player's playlist entry for this item; 0 until it has been handed to mpv.
    qint64 m_entryId = 0;
};

} // namespace orvane
