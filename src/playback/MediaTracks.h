#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

namespace orvane {

// One audio or subtitle track of the film in the player, as mpv's track list reports it, with
// what the package's master playlist says about the rendition it plays.
struct MediaTrack
{
    enum class Kind { Audio, Subtitles };

    Kind kind = Kind::Audio;
    qint64 id = 0; // mpv's id within its kind
    QString name; // the rendition's NAME, else mpv's title; may be empty
    QString language; // as the package gives it ("en", "de"...); may be empty
    bool isDefault = false;
    bool forced = false;
    bool selected = false;
    QString externalFile; // a subtitle file added beside the stream; empty for the stream's own

    friend bool operator==(const MediaTrack &, const MediaTrack &) = default;
};

// An HLS rendition of the package: what mpv does not tell (its NAME, DEFAULT, FORCED).
struct PackageRendition
{
    MediaTrack::Kind kind = MediaTrack::Kind::Audio;
    QString name;
    QString language;
    bool isDefault = false;
    bool forced = false;
    // Subtitles only: what mpv is given to read them: the rendition's one WebVTT file, or its
    // segments joined into one text ("memory://...").
    QString subtitleSource;

    friend bool operator==(const PackageRendition &, const PackageRendition &) = default;
};

// The audio and subtitle renditions the master playlist at masterPath offers its first variant,
// in playlist order. Nothing for a file that is not a master playlist or cannot be read.
QList<PackageRendition> packageRenditions(const QString &masterPath);

// mpv's track list (its "track-list" property as a list of maps) as audio and subtitle tracks.
QList<MediaTrack> tracksFromTrackList(const QVariantList &trackList);

// Gives mpv's tracks the names and flags of the renditions they play. mpv keeps a rendition's
// language but neither its NAME nor its FORCED flag, and marks every rendition as default; so an
// audio track takes the next rendition of its language in playlist order, and a subtitle track
// the rendition whose file it was added from. A track without a rendition keeps what mpv says.
QList<MediaTrack> describeTracks(QList<MediaTrack> tracks, const QList<PackageRendition> &renditions);

// Whether two language tags name the same language ("en", "en-US" and "eng" do).
bool sameLanguage(const QString &a, const QString &b);

// What the viewer chose for a film, by rendition (names and languages last from play to play;
// mpv's ids need not). No subtitles value: subtitles off.
struct TrackChoice
{
    QString audioName;
    QString audioLanguage;
    std::optional<QString> subtitlesName;
    QString subtitlesLanguage;

    friend bool operator==(const TrackChoice &, const TrackChoice &) = default;
};

// mpv's ids of the tracks to play. No subtitles value: none shown.
struct TrackSelection
{
    std::optional<qint64> audio;
    std::optional<qint64> subtitles;

    friend bool operator==(const TrackSelection &, const TrackSelection &) = default;
};

// The tracks a film starts with. Audio: the remembered one, else the DEFAULT rendition, else the
// first in the viewer's languages, else what mpv chose. Subtitles: the remembered choice (off
// included), else a DEFAULT subtitle rendition, else, when the audio is not in the viewer's first
// language, subtitles in it; else off. Off still shows forced subtitles of the audio's language.
TrackSelection chooseTracks(const QList<MediaTrack> &tracks, const std::optional<TrackChoice> &remembered,
    const QStringList &preferredLanguages);

// The forced subtitles that show with the audio track audioId when the viewer chose none.
std::optional<qint64> forcedSubtitlesFor(const QList<MediaTrack> &tracks, std::optional<qint64> audioId);

// The choice to remember once the viewer picked these tracks.
TrackChoice choiceOf(
    const QList<MediaTrack> &tracks, std::optional<qint64> audioId, std::optional<qint64> subtitlesId);

// The words a menu shows for a track: its name, with its language's name when the name does not
// already say it; a track without either is "Track N".
QString trackLabel(const MediaTrack &track);

} // namespace orvane
