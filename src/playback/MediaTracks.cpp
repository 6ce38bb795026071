/*
 * Reads an HLS package's master playlist to learn its audio and subtitle renditions, turns mpv's
 * track-list property into MediaTrack values, and gives those tracks the names, languages and
 * default and forced flags the package declares. chooseTracks then picks an audio id and a
 * subtitle id from a remembered choice, the package's defaults, the viewer's languages and forced
 * subtitles. choiceOf records a choice by name and language rather than by id, and trackLabel
 * makes the text shown for a track. A file that is too big, unreadable or fails to parse gives an
 * empty result, not an error.
 */
#include "MediaTracks.h"

#include "HlsError.h"
#include "Playlist.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSet>
#include <QVariantMap>

#include <functional>

namespace orvane {

namespace {

// The limit for every file read here, playlists and WebVTT segments alike: 4 * 1024 * 1024 =
// 4194304 bytes.
constexpr qint64 maxPlaylistBytes = 4 * 1024 * 1024;

// Null when the file cannot be opened or is over the limit. An empty file gives an empty array,
// not null.
std::optional<QByteArray> readSmallFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxPlaylistBytes)
        return std::nullopt;
    return file.readAll();
}

// The local WebVTT files a subtitles rendition's media playlist names.
QStringList subtitleFiles(const QUrl &playlistUrl)
{
    // Only a file URL is read; a remote playlist gives no files.
    if (!playlistUrl.isLocalFile())
        return {};
    const auto text = readSmallFile(playlistUrl.toLocalFile());
    if (!text)
        return {};
    QStringList files;
    // A parse error drops the whole list rather than keeping what was read. Segments whose URI is
    // not a local file are skipped.
    try {
        const hls::MediaPlaylist playlist = hls::parseMediaPlaylist(*text, playlistUrl);
        for (const hls::Segment &segment : playlist.segments) {
            if (segment.uri.isLocalFile())
                files << segment.uri.toLocalFile();
        }
    } catch (const hls::HlsError &) {
        return {};
    }
    return files;
}

// mpv reads one subtitle file per track: a rendition cut into segments is given as one text,
// each segment's cues after the first header.
QString subtitleSource(const QStringList &files)
{
    // A single file is given as its path. describeTracks later compares mpv's external-filename
    // with this exact string.
    if (files.size() == 1)
        return files.first();
    // One "WEBVTT" header, then everything after each file's first blank line. Example: a segment
    // "WEBVTT\n\n00:01.000 --> 00:02.000\nHi\n" adds "00:01.000 --> 00:02.000\nHi\n". That ends in
    // one newline, so a second is added to keep the next segment's cues apart.
    QByteArray joined = "WEBVTT\n\n";
    for (const QString &file : files) {
        const auto text = readSmallFile(file);
        // One unreadable segment empties the whole source, and packageRenditions then drops the
        // rendition.
        if (!text)
            return {};
        const qsizetype headerEnd = text->indexOf("\n\n");
        // A segment with no blank line counts as header only and adds no cues.
        joined += headerEnd < 0 ? QByteArray() : text->mid(headerEnd + 2);
        if (!joined.endsWith("\n\n"))
            joined += "\n";
    }
    return QStringLiteral("memory://") + QString::fromUtf8(joined);
}

QLocale::Language languageOf(const QString &tag)
{
    if (tag.isEmpty())
        return QLocale::AnyLanguage;
    // Only the primary subtag counts, with '-' or '_' as separator, so "pt-BR" and "pt_br" both
    // give "pt".
    const QString primary = tag.section(u'-', 0, 0).section(u'_', 0, 0).toLower();
    const QLocale::Language language = QLocale::codeToLanguage(primary);
    // AnyLanguage stands for an empty, unknown or C code. sameLanguage never treats it as a match.
    return language == QLocale::C ? QLocale::AnyLanguage : language;
}

// The pointer is into the list and is valid only while that list is unchanged.
const MediaTrack *findTrack(const QList<MediaTrack> &tracks, MediaTrack::Kind kind, qint64 id)
{
    for (const MediaTrack &track : tracks) {
        if (track.kind == kind && track.id == id)
            return &track;
    }
    return nullptr;
}

std::optional<qint64> firstWhere(
    const QList<MediaTrack> &tracks, const std::function<bool(const MediaTrack &)> &test)
{
    for (const MediaTrack &track : tracks) {
        if (test(track))
            return track.id;
    }
    return std::nullopt;
}

// Languages are tried in the viewer's order. A track in the first language wins over an earlier
// track in the second.
std::optional<qint64> firstInLanguages(const QList<MediaTrack> &tracks, const QStringList &languages,
    const std::function<bool(const MediaTrack &)> &test)
{
    for (const QString &language : languages) {
        if (const auto id = firstWhere(
                tracks, [&](const MediaTrack &t) { return test(t) && sameLanguage(t.language, language); }))
            return id;
    }
    return std::nullopt;
}

} // namespace

// Empty when the master cannot be read or parsed or has no variants. A subtitles rendition is kept
// only if it has a URI whose local files can be read into a source.
QList<PackageRendition> packageRenditions(const QString &masterPath)
{
    const auto text = readSmallFile(masterPath);
    if (!text)
        return {};
    hls::MasterPlaylist master;
    try {
        const hls::Playlist playlist = hls::parsePlaylist(*text, QUrl::fromLocalFile(masterPath));
        if (!playlist.master || playlist.master->variants.isEmpty())
            return {};
        master = *playlist.master;
    } catch (const hls::HlsError &) {
        return {};
    }
    // The first variant stands for the package. Renditions in groups that only other variants use
    // are ignored.
    const hls::Variant &variant = master.variants.first();
    QList<PackageRendition> renditions;
    for (const hls::Rendition &r : std::as_const(master.renditions)) {
        const bool audio = r.type == hls::Rendition::Type::Audio && r.groupId == variant.audioGroup;
        const bool subtitles
            = r.type == hls::Rendition::Type::Subtitles && r.groupId == variant.subtitlesGroup;
        if (!audio && !subtitles)
            continue;
        PackageRendition rendition {audio ? MediaTrack::Kind::Audio : MediaTrack::Kind::Subtitles, r.name,
            r.language, r.isDefault, r.forced, {}};
        if (subtitles) {
            if (!r.uri)
                continue;
            const QStringList files = subtitleFiles(*r.uri);
            if (files.isEmpty())
                continue;
            rendition.subtitleSource = subtitleSource(files);
            if (rendition.subtitleSource.isEmpty())
                continue;
        }
        renditions << rendition;
    }
    return renditions;
}

// Entries of any type other than audio or sub are dropped. A missing key gives 0, an empty string
// or false.
QList<MediaTrack> tracksFromTrackList(const QVariantList &trackList)
{
    QList<MediaTrack> tracks;
    for (const QVariant &entry : trackList) {
        const QVariantMap map = entry.toMap();
        const QString type = map.value(QStringLiteral("type")).toString();
        MediaTrack track;
        if (type == QLatin1String("audio"))
            track.kind = MediaTrack::Kind::Audio;
        else if (type == QLatin1String("sub"))
            track.kind = MediaTrack::Kind::Subtitles;
        else
            continue;
        track.id = map.value(QStringLiteral("id")).toLongLong();
        track.name = map.value(QStringLiteral("title")).toString();
        track.language = map.value(QStringLiteral("lang")).toString();
        track.isDefault = map.value(QStringLiteral("default")).toBool();
        track.forced = map.value(QStringLiteral("forced")).toBool();
        track.selected = map.value(QStringLiteral("selected")).toBool();
        track.externalFile = map.value(QStringLiteral("external-filename")).toString();
        tracks << track;
    }
    return tracks;
}

// Each rendition goes to at most one track, tried in track order. Audio tracks mpv found in the
// stream match by language, and subtitle files match by the exact source string. Example: with two
// English audio tracks and the renditions "English" and "Commentary" in that order, the first
// track takes "English" and the second takes "Commentary".
QList<MediaTrack> describeTracks(QList<MediaTrack> tracks, const QList<PackageRendition> &renditions)
{
    QSet<qsizetype> used;
    for (MediaTrack &track : tracks) {
        for (qsizetype i = 0; i < renditions.size(); ++i) {
            const PackageRendition &rendition = renditions.at(i);
            if (used.contains(i) || rendition.kind != track.kind)
                continue;
            const bool matches = track.kind == MediaTrack::Kind::Audio
                ? track.externalFile.isEmpty() && sameLanguage(track.language, rendition.language)
                : !track.externalFile.isEmpty() && track.externalFile == rendition.subtitleSource;
            // A rendition without a language is matched only by a track without one.
            const bool unlabelled = track.kind == MediaTrack::Kind::Audio && track.language.isEmpty()
                && rendition.language.isEmpty();
            if (!matches && !unlabelled)
                continue;
            used.insert(i);
            if (!rendition.name.isEmpty())
                track.name = rendition.name;
            if (!rendition.language.isEmpty())
                track.language = rendition.language;
            // The package's flags replace mpv's even when they are false.
            track.isDefault = rendition.isDefault;
            track.forced = rendition.forced;
            break;
        }
    }
    return tracks;
}

// Empty or unknown tags never match, not even each other.
bool sameLanguage(const QString &a, const QString &b)
{
    const QLocale::Language language = languageOf(a);
    return language != QLocale::AnyLanguage && language == languageOf(b);
}

// Audio is chosen in this order: the remembered name and language, then the package default, then
// the viewer's languages, then the track mpv has selected, then the first audio track. Forced
// subtitles are never chosen as ordinary subtitles.
TrackSelection chooseTracks(const QList<MediaTrack> &tracks, const std::optional<TrackChoice> &remembered,
    const QStringList &preferredLanguages)
{
    using Kind = MediaTrack::Kind;
    const auto isAudio = [](const MediaTrack &t) { return t.kind == Kind::Audio; };
    const auto isChoosableSubtitles
        = [](const MediaTrack &t) { return t.kind == Kind::Subtitles && !t.forced; };

    TrackSelection selection;
    if (remembered) {
        selection.audio = firstWhere(tracks, [&](const MediaTrack &t) {
            return isAudio(t) && t.name == remembered->audioName && t.language == remembered->audioLanguage;
        });
    }
    if (!selection.audio)
        selection.audio = firstWhere(tracks, [&](const MediaTrack &t) { return isAudio(t) && t.isDefault; });
    if (!selection.audio)
        selection.audio = firstInLanguages(tracks, preferredLanguages, isAudio);
    if (!selection.audio)
        selection.audio = firstWhere(tracks, [&](const MediaTrack &t) { return isAudio(t) && t.selected; });
    if (!selection.audio)
        selection.audio = firstWhere(tracks, isAudio);

    // A remembered choice settles the subtitles if it says "none", or if its track is found. A
    // remembered track that is missing falls through to the defaults.
    bool decided = false;
    if (remembered) {
        if (!remembered->subtitlesName) {
            decided = true;
        } else if (const auto id = firstWhere(tracks, [&](const MediaTrack &t) {
                       return isChoosableSubtitles(t) && t.name == *remembered->subtitlesName
                           && t.language == remembered->subtitlesLanguage;
                   })) {
            selection.subtitles = id;
            decided = true;
        }
    }
    if (!decided)
        selection.subtitles
            = firstWhere(tracks, [&](const MediaTrack &t) { return isChoosableSubtitles(t) && t.isDefault; });
    // Subtitles in the viewer's first language are added only when the audio is in another known
    // language. Example: with preferred languages ["de", "en"], English audio gets German
    // subtitles and German audio gets none. Audio without a language gets none from this step.
    if (!decided && !selection.subtitles && !preferredLanguages.isEmpty()) {
        const MediaTrack *audio
            = selection.audio ? findTrack(tracks, Kind::Audio, *selection.audio) : nullptr;
        const QString viewerLanguage = preferredLanguages.first();
        if (audio && !audio->language.isEmpty() && !sameLanguage(audio->language, viewerLanguage)) {
            selection.subtitles = firstWhere(tracks, [&](const MediaTrack &t) {
                return isChoosableSubtitles(t) && sameLanguage(t.language, viewerLanguage);
            });
        }
    }
    // Forced subtitles fill in whenever nothing else was chosen, even after a remembered "none".
    if (!selection.subtitles)
        selection.subtitles = forcedSubtitlesFor(tracks, selection.audio);
    return selection;
}

// The first forced subtitle track in the audio's language. If there is no audio, or either side
// lacks a language, the first forced track is used.
std::optional<qint64> forcedSubtitlesFor(const QList<MediaTrack> &tracks, std::optional<qint64> audioId)
{
    const MediaTrack *audio = audioId ? findTrack(tracks, MediaTrack::Kind::Audio, *audioId) : nullptr;
    return firstWhere(tracks, [&](const MediaTrack &t) {
        if (t.kind != MediaTrack::Kind::Subtitles || !t.forced)
            return false;
        // Without a language on either side, the one forced track is all there is to go by.
        if (!audio || audio->language.isEmpty() || t.language.isEmpty())
            return true;
        return sameLanguage(t.language, audio->language);
    });
}

// Unknown ids leave their fields empty. Forced subtitles are not recorded, so the choice reads as
// "no subtitles", and chooseTracks picks forced ones again.
TrackChoice choiceOf(
    const QList<MediaTrack> &tracks, std::optional<qint64> audioId, std::optional<qint64> subtitlesId)
{
    TrackChoice choice;
    if (const MediaTrack *audio = audioId ? findTrack(tracks, MediaTrack::Kind::Audio, *audioId) : nullptr) {
        choice.audioName = audio->name;
        choice.audioLanguage = audio->language;
    }
    const MediaTrack *subtitles
        = subtitlesId ? findTrack(tracks, MediaTrack::Kind::Subtitles, *subtitlesId) : nullptr;
    if (subtitles && !subtitles->forced) {
        choice.subtitlesName = subtitles->name;
        choice.subtitlesLanguage = subtitles->language;
    }
    return choice;
}

// Examples: "de" with no name gives "German", with "Commentary" gives "Commentary (German)", and
// with "Deutsch" stays "Deutsch". An unknown language with no name and id 3 gives "Track 3".
QString trackLabel(const MediaTrack &track)
{
    const QLocale::Language language = languageOf(track.language);
    if (language == QLocale::AnyLanguage)
        return track.name.isEmpty() ? QStringLiteral("Track %1").arg(track.id) : track.name;
    const QString languageName = QLocale::languageToString(language);
    if (track.name.isEmpty())
        return languageName;
    // A name written in its own language ("Deutsch") says it as well as the English one does.
    const QString nativeName = QLocale(language).nativeLanguageName();
    if (track.name.contains(languageName, Qt::CaseInsensitive)
        || (!nativeName.isEmpty() && track.name.contains(nativeName, Qt::CaseInsensitive)))
        return track.name;
    return QStringLiteral("%1 (%2)").arg(track.name, languageName);
}

} // namespace orvane
