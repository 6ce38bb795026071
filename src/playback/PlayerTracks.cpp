/*
 * Turns the player's track list into the audio and subtitle menu and remembers each film's choice
 * in a JSON file. begin() clears the previous film, records the film key and the package's
 * renditions, and waits for the media item to report ReadyToPlay. On that first ready state,
 * subtitle renditions are added as separate files and the starting tracks are picked, either from
 * the remembered choice or from the preferred languages, unless the viewer has already used the
 * menu. Each player track change rebuilds m_tracks and emits changed. Each menu selection is saved
 * under the film key.
 */
#include "PlayerTracks.h"

#include "AtomicFile.h"
#include "Bundle.h"
#include "MediaPlayer.h"
#include "PackageManifest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

namespace orvane {

namespace {

// A missing or unreadable file gives an empty object, so the first save starts from nothing. A
// file that does not parse, or whose "films" is not an object, is set aside first, so the next
// save writes a fresh file instead of keeping a broken one.
QJsonObject readChoices(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    file.close();
    if (error.error != QJsonParseError::NoError || !document.isObject()
        || !document.object().value(QStringLiteral("films")).isObject()) {
        setAsideCorrupt(path);
        return {};
    }
    return document.object();
}

// One {"label", "selected"} map per track, in the order given, so a menu index matches the
// position in the list passed in.
QVariantList optionsOf(const QList<MediaTrack> &tracks)
{
    QVariantList options;
    for (const MediaTrack &track : tracks)
        options << QVariantMap {
            {QStringLiteral("label"), trackLabel(track)}, {QStringLiteral("selected"), track.selected}};
    return options;
}

} // namespace

namespace TrackChoices {

// Missing audio fields read as empty strings. Subtitles stay nullopt (off) unless "subtitles" is
// an object. save writes null for off, so a saved "off" loads as off.
std::optional<TrackChoice> load(const QString &path, const QString &filmKey)
{
    const QJsonValue value = readChoices(path).value(QStringLiteral("films")).toObject().value(filmKey);
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonObject audio = object.value(QStringLiteral("audio")).toObject();
    TrackChoice choice {audio.value(QStringLiteral("name")).toString(),
        audio.value(QStringLiteral("language")).toString(), std::nullopt, {}};
    const QJsonValue subtitles = object.value(QStringLiteral("subtitles"));
    if (subtitles.isObject()) {
        choice.subtitlesName = subtitles.toObject().value(QStringLiteral("name")).toString();
        choice.subtitlesLanguage = subtitles.toObject().value(QStringLiteral("language")).toString();
    }
    return choice;
}

// Reads the whole file, replaces only this film's entry and writes everything back. Choices for
// other films survive, and an existing entry for filmKey is overwritten.
bool save(const QString &path, const QString &filmKey, const TrackChoice &choice)
{
    QJsonObject root = readChoices(path);
    QJsonObject films = root.value(QStringLiteral("films")).toObject();
    QJsonObject entry {{QStringLiteral("audio"),
        QJsonObject {
            {QStringLiteral("name"), choice.audioName}, {QStringLiteral("language"), choice.audioLanguage}}}};
    entry.insert(QStringLiteral("subtitles"),
        choice.subtitlesName ? QJsonValue(QJsonObject {{QStringLiteral("name"), *choice.subtitlesName},
            {QStringLiteral("language"), choice.subtitlesLanguage}})
                             : QJsonValue(QJsonValue::Null));
    films.insert(filmKey, entry);
    root.insert(QStringLiteral("films"), films);
    // The support folder may not exist yet, and the atomic write needs the folder.
    QDir().mkpath(QFileInfo(path).absolutePath());
    return writeFileAtomically(path, QJsonDocument(root).toJson(QJsonDocument::Compact));
}

} // namespace TrackChoices

// Falls back to the absolute file path when there is no manifest, when it fails to load, or when
// its source is not a valid URL.
QString filmKeyFor(const QString &mediaPath)
{
    const QString folder = QFileInfo(mediaPath).absolutePath();
    if (QFileInfo::exists(QDir(folder).filePath(QLatin1String(downloads::PackageManifest::fileName)))) {
        if (const auto manifest = downloads::loadManifest(folder); manifest && manifest->source.isValid())
            return manifest->source.toString();
    }
    return QFileInfo(mediaPath).absoluteFilePath();
}

PlayerTracks::PlayerTracks(MediaPlayer *player, QObject *parent)
    : QObject(parent)
    , m_player(player)
    , m_choicesPath(Bundle::main().supportFolderPath() + QStringLiteral("/TrackChoices.json"))
    , m_preferredLanguages(QLocale::system().uiLanguages())
{
    connect(m_player, &MediaPlayer::tracksChanged, this, &PlayerTracks::playerTracksChanged);
}

void PlayerTracks::begin(const QString &mediaPath)
{
    // end() runs first, so the previous item's connections, key, renditions and flags are cleared
    // even when this call returns early. With no item or an empty path, m_filmKey stays empty and
    // remember() saves nothing.
    end();
    m_item = m_player->currentItem();
    if (!m_item || mediaPath.isEmpty())
        return;
    m_filmKey = filmKeyFor(mediaPath);
    m_renditions = packageRenditions(mediaPath);
    connect(m_item, &MediaItem::statusChanged, this, &PlayerTracks::itemStatusChanged);
}

void PlayerTracks::end()
{
    // Drops every connection from the old item to this object, so its late status changes cannot
    // start tracks for the next film.
    if (m_item)
        m_item->disconnect(this);
    m_item = nullptr;
    m_filmKey.clear();
    m_renditions.clear();
    m_started = false;
    m_viewerChose = false;
    playerTracksChanged();
}

void PlayerTracks::itemStatusChanged()
{
    // m_started makes this run once per film, so a second ReadyToPlay does not add the same
    // subtitle files again.
    if (!m_item || m_item->status() != MediaItem::Status::ReadyToPlay || m_started)
        return;
    // mpv's HLS reader leaves subtitle renditions out; they join the film as files of their own.
    for (const PackageRendition &rendition : std::as_const(m_renditions)) {
        if (rendition.kind == MediaTrack::Kind::Subtitles)
            m_player->addSubtitles(rendition.subtitleSource, rendition.name, rendition.language);
    }
    m_player->refreshTracks();
    applyStartingTracks();
}

void PlayerTracks::applyStartingTracks()
{
    // Set before anything else, so a later ready state or menu use never re-runs the automatic
    // choice.
    m_started = true;
    // The menu can be used before the film reports itself ready: what the viewer picked stands.
    if (m_viewerChose) {
        m_player->refreshTracks();
        return;
    }
    const auto remembered = TrackChoices::load(m_choicesPath, m_filmKey);
    const TrackSelection selection = chooseTracks(m_tracks, remembered, m_preferredLanguages);
    if (selection.audio && selection.audio != selectedId(MediaTrack::Kind::Audio))
        m_player->selectTrack(MediaTrack::Kind::Audio, selection.audio);
    // Subtitles are compared even when the selection has none. For example, a remembered "off"
    // while a subtitle track is selected calls selectTrack with nullopt, which turns it off. Audio
    // is only changed when the selection names a track.
    if (selection.subtitles != selectedId(MediaTrack::Kind::Subtitles))
        m_player->selectTrack(MediaTrack::Kind::Subtitles, selection.subtitles);
    m_player->refreshTracks();
}

void PlayerTracks::playerTracksChanged()
{
    const QList<MediaTrack> tracks
        = m_item ? describeTracks(m_player->tracks(), m_renditions) : QList<MediaTrack>();
    // Avoids emitting changed when the list is unchanged. With no item the list is empty, so end()
    // empties the menu.
    if (tracks == m_tracks)
        return;
    m_tracks = tracks;
    Q_EMIT changed();
}

QList<MediaTrack> PlayerTracks::ofKind(MediaTrack::Kind kind, bool forcedToo) const
{
    QList<MediaTrack> tracks;
    for (const MediaTrack &track : m_tracks) {
        if (track.kind == kind && (forcedToo || !track.forced))
            tracks << track;
    }
    return tracks;
}

std::optional<qint64> PlayerTracks::selectedId(MediaTrack::Kind kind) const
{
    for (const MediaTrack &track : m_tracks) {
        if (track.kind == kind && track.selected)
            return track.id;
    }
    return std::nullopt;
}

QVariantList PlayerTracks::audioOptions() const
{
    return optionsOf(ofKind(MediaTrack::Kind::Audio));
}

QVariantList PlayerTracks::subtitleOptions() const
{
    return optionsOf(ofKind(MediaTrack::Kind::Subtitles, false));
}

bool PlayerTracks::subtitlesOff() const
{
    // Forced tracks are left out here. A film showing only forced subtitles still counts as off,
    // matching an empty selection in subtitleOptions.
    const auto choosable = ofKind(MediaTrack::Kind::Subtitles, false);
    return std::none_of(choosable.begin(), choosable.end(), [](const MediaTrack &t) { return t.selected; });
}

bool PlayerTracks::hasChoices() const
{
    return ofKind(MediaTrack::Kind::Audio).size() > 1
        || !ofKind(MediaTrack::Kind::Subtitles, false).isEmpty();
}

void PlayerTracks::selectAudio(int index)
{
    const auto audio = ofKind(MediaTrack::Kind::Audio);
    // An index outside audioOptions is ignored, and no choice is recorded.
    if (index < 0 || index >= audio.size())
        return;
    const qint64 id = audio.at(index).id;
    m_viewerChose = true;
    m_player->selectTrack(MediaTrack::Kind::Audio, id);
    std::optional<qint64> subtitles = selectedId(MediaTrack::Kind::Subtitles);
    // subtitlesOff reads m_tracks before the player has refreshed it. If only forced subtitles or
    // none were showing, forcedSubtitlesFor picks the forced ones matching the new audio id, or
    // nullopt.
    if (subtitlesOff()) {
        // Forced subtitles follow the language of the sound.
        subtitles = forcedSubtitlesFor(m_tracks, id);
        m_player->selectTrack(MediaTrack::Kind::Subtitles, subtitles);
    }
    remember(id, subtitles);
}

void PlayerTracks::selectSubtitles(int index)
{
    const auto choosable = ofKind(MediaTrack::Kind::Subtitles, false);
    // Any negative index means off. It then shows the forced subtitles for the current audio, if
    // there are any, and saves them as the subtitle choice.
    if (index >= choosable.size())
        return;
    m_viewerChose = true;
    const auto audio = selectedId(MediaTrack::Kind::Audio);
    const std::optional<qint64> subtitles
        = index < 0 ? forcedSubtitlesFor(m_tracks, audio) : std::optional(choosable.at(index).id);
    m_player->selectTrack(MediaTrack::Kind::Subtitles, subtitles);
    remember(audio, subtitles);
}

void PlayerTracks::remember(std::optional<qint64> audio, std::optional<qint64> subtitles)
{
    m_player->refreshTracks();
    // The player's list is refreshed first, because choiceOf reads names and languages from
    // m_tracks.
    if (!m_filmKey.isEmpty())
        TrackChoices::save(m_choicesPath, m_filmKey, choiceOf(m_tracks, audio, subtitles));
}

} // namespace orvane
