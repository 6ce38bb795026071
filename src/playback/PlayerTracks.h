#pragma once

#include "MediaTracks.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace orvane {

class MediaItem;
class MediaPlayer;

// The viewer's choices remembered per film, in one JSON file: {"films": {KEY: CHOICE}}. A file
// that does not decode is set aside and counts as empty.
namespace TrackChoices {
std::optional<TrackChoice> load(const QString &path, const QString &filmKey);
bool save(const QString &path, const QString &filmKey, const TrackChoice &choice);
} // namespace TrackChoices

// What names a film for its remembered choices: the address its package was downloaded from
// (the same film keeps it across downloads), else the file mpv plays.
QString filmKeyFor(const QString &mediaPath);

// The audio and subtitle menu of the player: mpv's track list, named after the package's
// renditions, the tracks a film starts with and the viewer's choice, remembered per film.
class PlayerTracks : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the player controller")
    // Each entry: {"label": string, "selected": bool}.
    Q_PROPERTY(QVariantList audioOptions READ audioOptions NOTIFY changed)
    // The subtitles a viewer can choose (forced ones show by themselves), as audioOptions.
    Q_PROPERTY(QVariantList subtitleOptions READ subtitleOptions NOTIFY changed)
    Q_PROPERTY(bool subtitlesOff READ subtitlesOff NOTIFY changed)
    // False when there is nothing to choose: one audio track at most and no subtitles.
    Q_PROPERTY(bool hasChoices READ hasChoices NOTIFY changed)
public:
    PlayerTracks(MediaPlayer *player, QObject *parent = nullptr);

    // Where choices are remembered; default: TrackChoices.json in the support folder.
    void setChoicesPath(const QString &path) { m_choicesPath = path; }
    QString choicesPath() const { return m_choicesPath; }
    // The viewer's languages, most wanted first; default: the system's.
    void setPreferredLanguages(const QStringList &languages) { m_preferredLanguages = languages; }

    // A new film was put into the player; mediaPath is the file mpv plays.
    void begin(const QString &mediaPath);
    // The player was emptied.
    void end();

    QList<MediaTrack> tracks() const { return m_tracks; }
    QVariantList audioOptions() const;
    QVariantList subtitleOptions() const;
    bool subtitlesOff() const;
    bool hasChoices() const;

    // index into audioOptions / subtitleOptions; -1 turns subtitles off.
    Q_INVOKABLE void selectAudio(int index);
    Q_INVOKABLE void selectSubtitles(int index);

Q_SIGNALS:
    void changed();

private:
    void itemStatusChanged();
    void playerTracksChanged();
    void applyStartingTracks();
    QList<MediaTrack> ofKind(MediaTrack::Kind kind, bool forcedToo = true) const;
    std::optional<qint64> selectedId(MediaTrack::Kind kind) const;
    void remember(std::optional<qint64> audio, std::optional<qint64> subtitles);

    MediaPlayer *m_player;
    QString m_choicesPath;
    QStringList m_preferredLanguages;

    QPointer<MediaItem> m_item;
    QString m_filmKey;
    QList<PackageRendition> m_renditions;
    QList<MediaTrack> m_tracks;
    bool m_started = false; // the starting tracks are chosen
    bool m_viewerChose = false; // a choice from the menu, which the starting tracks never undo
};

} // namespace orvane
