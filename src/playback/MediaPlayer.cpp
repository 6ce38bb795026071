#include "MediaPlayer.h"

#include "PackageCheck.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPromise>
#include <QTimer>

#include <mpv/client.h>

#include <clocale>
#include <cmath>
#include <utility>

Q_LOGGING_CATEGORY(lcPlayback, "orvane.playback")

namespace orvane {

namespace {

// Seconds a film may end short of its duration before the end counts as premature: the last
// frame and the rounding of segment durations never come to this much.
constexpr double prematureEndMargin = 1.0;

const QString missingPartText = QStringLiteral("Part of the film is missing");
const QString damagedPartText = QStringLiteral("Part of the film is damaged");
const QString unreadablePartText = QStringLiteral("Part of the film could not be read");
const QString prematureEndText = QStringLiteral("The film stops before its end");
const QString unfinishedText = QStringLiteral("The film has not finished downloading");

QString loadFailureText(int error, const QString &path)
{
    if (path.isEmpty())
        return QStringLiteral("The film is not on this computer");
    if (!QFileInfo::exists(path))
        return QStringLiteral("The film could not be found on this computer");
    switch (error) {
    case MPV_ERROR_UNKNOWN_FORMAT:
        return QStringLiteral("The film is not in a format that can be played");
    case MPV_ERROR_NOTHING_TO_PLAY:
        return QStringLiteral("The film has nothing that can be played");
    case MPV_ERROR_LOADING_FAILED:
        return QStringLiteral("The film could not be opened");
    default:
        return QStringLiteral("The film could not be played (%1)")
            .arg(QString::fromUtf8(mpv_error_string(error)));
    }
}

bool isDemuxerPrefix(QByteArrayView prefix)
{
    return prefix == "ffmpeg/demuxer" || prefix == "lavf" || prefix == "demux" || prefix == "stream"
        || prefix == "file";
}

bool isDecoderPrefix(QByteArrayView prefix)
{
    return prefix == "ffmpeg/video" || prefix == "ffmpeg/audio" || prefix == "vd" || prefix == "ad";
}

QVariant variantFromNode(const mpv_node &node)
{
    switch (node.format) {
    case MPV_FORMAT_STRING:
        return QString::fromUtf8(node.u.string);
    case MPV_FORMAT_FLAG:
        return node.u.flag != 0;
    case MPV_FORMAT_INT64:
        return qint64(node.u.int64);
    case MPV_FORMAT_DOUBLE:
        return node.u.double_;
    case MPV_FORMAT_NODE_ARRAY: {
        QVariantList list;
        for (int i = 0; i < node.u.list->num; ++i)
            list << variantFromNode(node.u.list->values[i]);
        return list;
    }
    case MPV_FORMAT_NODE_MAP: {
        QVariantMap map;
        for (int i = 0; i < node.u.list->num; ++i)
            map.insert(QString::fromUtf8(node.u.list->keys[i]), variantFromNode(node.u.list->values[i]));
        return map;
    }
    default:
        return {};
    }
}

void setOption(mpv_handle *mpv, const char *name, const QString &value)
{
    if (mpv_set_option_string(mpv, name, value.toUtf8().constData()) < 0)
        qCWarning(lcPlayback) << "mpv refused the option" << name << "=" << value;
}

} // namespace

std::optional<QString> playbackFaultFromLog(QByteArrayView level, QByteArrayView prefix, QByteArrayView text)
{
    const QByteArray line = text.toByteArray();
    const bool error = level == "error" || level == "fatal";
    if (isDemuxerPrefix(prefix)) {
        // The HLS reader skips a segment it cannot open and carries on with the next one.
        if (line.contains("Failed to open segment") || line.contains("Failed to reload playlist"))
            return missingPartText;
        if (error)
            return unreadablePartText;
    }
    if (isDecoderPrefix(prefix)) {
        if (error || line.contains("Error while decoding") || line.contains("Error decoding"))
            return damagedPartText;
    }
    return std::nullopt;
}

QString mediaPathFor(const QUrl &asset)
{
    if (!asset.isLocalFile())
        return {};
    const QString path = asset.toLocalFile();
    const QFileInfo info(path);
    if (!info.isDir())
        return path;
    const QDir folder(path);
    const QString master = folder.filePath(QStringLiteral("master.m3u8"));
    if (QFileInfo::exists(master))
        return master;
    const QStringList playlists = folder.entryList({QStringLiteral("*.m3u8")}, QDir::Files, QDir::Name);
    return playlists.size() == 1 ? folder.filePath(playlists.first()) : master;
}

// RenderLink

MediaPlayer::RenderLink::RenderLink(std::shared_ptr<mpv_handle> handle, MediaPlayer *player)
    : m_handle(std::move(handle))
    , m_player(player)
{
}

void MediaPlayer::RenderLink::renderContextCreated()
{
    notify(+1);
}

void MediaPlayer::RenderLink::renderContextFreed()
{
    notify(-1);
}

void MediaPlayer::RenderLink::notify(int change)
{
    // Called on the render thread; the lock keeps the player from going away meanwhile.
    const std::lock_guard lock(m_mutex);
    if (m_player)
        QMetaObject::invokeMethod(
            m_player, [player = m_player, change] { player->renderContextCountChanged(change); },
            Qt::QueuedConnection);
}

void MediaPlayer::RenderLink::detach()
{
    const std::lock_guard lock(m_mutex);
    m_player = nullptr;
}

// MediaPlayer

MediaPlayer::MediaPlayer(QObject *parent)
    : MediaPlayer(Options {}, parent)
{
}

MediaPlayer::MediaPlayer(const Options &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
{
    m_checkPool.setMaxThreadCount(1);
}

// libmpv and its threads cost time and memory at start that most runs of the app never need:
// the player is made when the first film is given to it.
void MediaPlayer::ensureStarted()
{
    if (std::exchange(m_startTried, true))
        return;
    // mpv parses numbers with the C locale and refuses to start under any other.
    std::setlocale(LC_NUMERIC, "C");
    m_mpv = std::shared_ptr<mpv_handle>(mpv_create(), [](mpv_handle *mpv) {
        if (mpv)
            mpv_terminate_destroy(mpv);
    });
    mpv_handle *mpv = m_mpv.get();
    if (!mpv) {
        qCCritical(lcPlayback) << "cannot create the media player";
        m_mpv.reset();
        return;
    }

    // A player for local packages only: no configuration, scripts, key bindings or on-screen
    // controls of mpv's own, and nothing fetched from the network even if a playlist names it.
    setOption(mpv, "config", QStringLiteral("no"));
    setOption(mpv, "terminal", QStringLiteral("no"));
    setOption(mpv, "load-scripts", QStringLiteral("no"));
    setOption(mpv, "ytdl", QStringLiteral("no"));
    setOption(mpv, "osc", QStringLiteral("no"));
    setOption(mpv, "load-stats-overlay", QStringLiteral("no"));
    setOption(mpv, "load-osd-console", QStringLiteral("no"));
    setOption(mpv, "load-auto-profiles", QStringLiteral("no"));
    setOption(mpv, "input-default-bindings", QStringLiteral("no"));
    setOption(mpv, "input-vo-keyboard", QStringLiteral("no"));
    setOption(mpv, "demuxer-lavf-o", QStringLiteral("protocol_whitelist=[file,crypto,data]"));
    setOption(mpv, "idle", QStringLiteral("yes"));
    // The last frame stays when the film ends, and the player pauses there.
    setOption(mpv, "keep-open", QStringLiteral("yes"));
    setOption(mpv, "pause", m_pause ? QStringLiteral("yes") : QStringLiteral("no"));
    // Tracks are chosen per film (see PlayerTracks): a choice never carries over to the next, and
    // no subtitle file is picked up from beside the package.
    setOption(mpv, "reset-on-next-file", QStringLiteral("aid,sid"));
    setOption(mpv, "sub-auto", QStringLiteral("no"));
    setOption(mpv, "vo", m_options.videoOutput);
    // Decoding is done in software; no hardware decoder's interop needs probing.
    setOption(mpv, "gpu-hwdec-interop", QStringLiteral("no"));
    if (!m_options.audioOutput.isEmpty())
        setOption(mpv, "ao", m_options.audioOutput);
    setOption(mpv, "speed", QString::number(m_options.speed, 'g', 10));
    // What was asked of the player before it was made.
    setOption(mpv, "volume", QString::number(m_volume, 'g', 10));
    setOption(mpv, "mute", m_muted ? QStringLiteral("yes") : QStringLiteral("no"));
    for (auto it = m_options.extra.cbegin(); it != m_options.extra.cend(); ++it)
        setOption(mpv, it.key().toUtf8().constData(), it.value().toString());

    if (mpv_initialize(mpv) < 0) {
        qCCritical(lcPlayback) << "cannot start the media player";
        m_mpv.reset();
        return;
    }
    mpv_request_log_messages(mpv, "warn");
    mpv_observe_property(mpv, quint64(Property::Pause), "pause", MPV_FORMAT_FLAG);
    mpv_observe_property(mpv, quint64(Property::CoreIdle), "core-idle", MPV_FORMAT_FLAG);
    mpv_observe_property(mpv, quint64(Property::TimePos), "time-pos", MPV_FORMAT_DOUBLE);
    mpv_observe_property(mpv, quint64(Property::Duration), "duration", MPV_FORMAT_DOUBLE);
    mpv_observe_property(mpv, quint64(Property::EofReached), "eof-reached", MPV_FORMAT_FLAG);
    mpv_observe_property(mpv, quint64(Property::Volume), "volume", MPV_FORMAT_DOUBLE);
    mpv_observe_property(mpv, quint64(Property::Mute), "mute", MPV_FORMAT_FLAG);
    mpv_observe_property(mpv, quint64(Property::TrackList), "track-list", MPV_FORMAT_NODE);
    mpv_set_wakeup_callback(
        mpv, [](void *player) { static_cast<MediaPlayer *>(player)->scheduleEventDrain(); }, this);
    m_renderLink = std::shared_ptr<RenderLink>(new RenderLink(m_mpv, this));
    Q_EMIT renderLinkChanged();
}

MediaPlayer::~MediaPlayer()
{
    // The check of the film in the player stops rather than run on behind the pool's wait.
    if (m_item)
        m_item->m_hashing.cancel();
    if (m_renderLink)
        m_renderLink->detach();
    if (mpv_handle *mpv = m_mpv.get()) {
        // mpv holds its wakeup lock while calling back, so none is running once this returns.
        mpv_set_wakeup_callback(mpv, nullptr, nullptr);
        // A video item may keep the handle a little longer; it must not go on playing meanwhile.
        const char *stop[] = {"stop", nullptr};
        mpv_command(mpv, stop);
    }
}

void MediaPlayer::scheduleEventDrain()
{
    // Any thread. One queued drain at a time is enough: it empties the whole queue.
    if (!m_drainScheduled.exchange(true))
        QMetaObject::invokeMethod(this, &MediaPlayer::drainEvents, Qt::QueuedConnection);
}

void MediaPlayer::drainEvents()
{
    m_drainScheduled = false;
    mpv_handle *mpv = m_mpv.get();
    if (!mpv)
        return;
    for (;;) {
        const mpv_event *event = mpv_wait_event(mpv, 0);
        switch (event->event_id) {
        case MPV_EVENT_NONE:
        case MPV_EVENT_SHUTDOWN:
            return;
        case MPV_EVENT_PROPERTY_CHANGE: {
            const auto *property = static_cast<const mpv_event_property *>(event->data);
            handlePropertyChange(Property(event->reply_userdata), property->data, property->format);
            break;
        }
        case MPV_EVENT_PLAYBACK_RESTART:
            // Only a seek asked of the player counts: mpv also restarts after a track switch.
            if (std::exchange(m_seeking, false))
                Q_EMIT seeked();
            break;
        case MPV_EVENT_START_FILE:
            m_activeEntryId = static_cast<const mpv_event_start_file *>(event->data)->playlist_entry_id;
            updateTimeControlStatus();
            break;
        case MPV_EVENT_FILE_LOADED:
            if (m_item && m_item->m_entryId == m_activeEntryId)
                m_item->becomeReady();
            break;
        case MPV_EVENT_END_FILE: {
            const auto *end = static_cast<const mpv_event_end_file *>(event->data);
            handleEndOfFile(end->playlist_entry_id, end->reason, end->error);
            break;
        }
        case MPV_EVENT_LOG_MESSAGE: {
            const auto *message = static_cast<const mpv_event_log_message *>(event->data);
            const QByteArrayView text = QByteArrayView(message->text).trimmed();
            qCDebug(lcPlayback).noquote() << message->prefix << text;
            // A film that cannot be opened at all ends with an error of its own; only damage
            // met while playing counts here.
            const bool playing = m_item && m_item->m_entryId != 0 && m_item->m_entryId == m_activeEntryId
                && m_item->status() == MediaItem::Status::ReadyToPlay;
            if (playing) {
                if (const auto fault = playbackFaultFromLog(message->level, message->prefix, text))
                    m_item->reportFailedToPlayToEnd(*fault);
            }
            break;
        }
        default:
            break;
        }
    }
}

void MediaPlayer::handlePropertyChange(Property property, const void *data, int format)
{
    const bool available = format != MPV_FORMAT_NONE && data;
    const auto flag = [&] { return available && *static_cast<const int *>(data) != 0; };
    const auto number = [&] { return available ? *static_cast<const double *>(data) : std::nan(""); };
    const bool currentIsActive = m_item && m_item->m_entryId != 0 && m_item->m_entryId == m_activeEntryId;

    switch (property) {
    case Property::Pause:
        m_pause = flag();
        updateTimeControlStatus();
        break;
    case Property::CoreIdle:
        m_coreIdle = !available || flag();
        updateTimeControlStatus();
        break;
    case Property::TimePos:
        m_position = number();
        Q_EMIT positionChanged();
        break;
    case Property::Duration:
        if (currentIsActive) {
            m_item->setDuration(number());
            Q_EMIT durationChanged();
        }
        break;
    case Property::EofReached: {
        const bool reached = flag();
        const bool newlyReached = reached && !m_eofReached;
        m_eofReached = reached;
        if (newlyReached && currentIsActive)
            handleEndReached();
        break;
    }
    case Property::Volume:
        if (available && m_volume != number()) {
            m_volume = number();
            Q_EMIT volumeChanged();
        }
        break;
    case Property::Mute:
        if (available && m_muted != flag()) {
            m_muted = flag();
            Q_EMIT mutedChanged();
        }
        break;
    case Property::TrackList: {
        QList<MediaTrack> tracks;
        if (available && format == MPV_FORMAT_NODE)
            tracks = tracksFromTrackList(variantFromNode(*static_cast<const mpv_node *>(data)).toList());
        setTracks(tracks);
        break;
    }
    }
}

void MediaPlayer::handleEndOfFile(qint64 entryId, int reason, int error)
{
    if (entryId == m_activeEntryId)
        m_activeEntryId = 0;
    if (!m_item || m_item->m_entryId != entryId)
        return; // an item that has been replaced already
    if (reason == MPV_END_FILE_REASON_ERROR)
        m_item->fail(loadFailureText(error, mediaPathFor(m_item->url())));
    else if (reason == MPV_END_FILE_REASON_EOF)
        handleEndReached();
    updateTimeControlStatus();
}

void MediaPlayer::handleEndReached()
{
    const double end = duration();
    const double reached = currentTime();
    if (std::isfinite(end) && std::isfinite(reached) && reached < end - prematureEndMargin)
        m_item->reportFailedToPlayToEnd(prematureEndText);
    else
        m_item->reportPlayedToEnd();
}

void MediaPlayer::replaceCurrentItem(MediaItem *item)
{
    if (item == m_item)
        return;
    if (m_item) {
        m_item->disconnect(this);
        m_item->m_hashing.cancel();
        m_item->deleteLater();
    }
    m_item = item;
    m_eofReached = false;
    m_position = std::nan("");
    if (item) {
        ensureStarted();
        item->setParent(this);
        connect(item, &MediaItem::statusChanged, this, &MediaPlayer::updateTimeControlStatus);
        if (canShowVideo()) {
            startLoading();
        } else if (m_mpv) {
            // The film waits for the picture; what played before must not go on meanwhile.
            const char *stop[] = {"stop", nullptr};
            mpv_command(m_mpv.get(), stop);
        }
    } else if (m_mpv) {
        const char *stop[] = {"stop", nullptr};
        mpv_command(m_mpv.get(), stop);
    }
    Q_EMIT currentItemChanged();
    Q_EMIT durationChanged();
    Q_EMIT positionChanged();
    updateTimeControlStatus();
}

bool MediaPlayer::canShowVideo() const
{
    // With libmpv's video output, a file loaded before a render context exists plays without
    // a picture for good.
    return m_options.videoOutput != QLatin1String("libmpv") || m_renderContexts > 0;
}

void MediaPlayer::renderContextCountChanged(int change)
{
    m_renderContexts += change;
    if (m_item && m_item->m_entryId == 0 && m_item->status() == MediaItem::Status::Unknown && canShowVideo())
        startLoading();
}

// Every byte of the package against the hashes its manifest recorded, while the film plays: a
// file damaged on disk since the download keeps its size.
void MediaPlayer::hashPackage(MediaItem *item, const PackageCheck &check)
{
    auto promise = std::make_shared<QPromise<QStringList>>();
    QFuture<QStringList> hashing = promise->future();
    promise->start();
    m_checkPool.start([promise, check] {
        promise->addResult(hashPackageFiles(check, [&] { return promise->isCanceled(); }));
        promise->finish();
    });
    item->checkPackage(check.badFiles, hashing, damagedPartText);
}

void MediaPlayer::startLoading()
{
    MediaItem *item = m_item;
    const QString path = mediaPathFor(item->url());
    if (path.isEmpty() || !m_mpv) {
        QTimer::singleShot(
            0, item, [item, path] { item->fail(loadFailureText(MPV_ERROR_LOADING_FAILED, path)); });
        return;
    }
    const PackageCheck check = checkPackage(path);
    switch (check.state) {
    case PackageState::Unfinished:
        QTimer::singleShot(0, item, [item] { item->fail(unfinishedText); });
        return;
    case PackageState::MissingPart:
        // What is there still plays, as it does when playing runs into the gap.
        QTimer::singleShot(0, item, [item] { item->reportFailedToPlayToEnd(missingPartText); });
        break;
    case PackageState::DamagedPart:
        QTimer::singleShot(0, item, [item] { item->reportFailedToPlayToEnd(damagedPartText); });
        break;
    case PackageState::Unknown:
    case PackageState::Whole:
        break;
    }
    if (check.state != PackageState::Unknown)
        hashPackage(item, check);
    // mpv takes a broken HLS playlist for a plain list of files unless told it is HLS.
    const QByteArray fileOptions = path.endsWith(QLatin1String(".m3u8"), Qt::CaseInsensitive)
        ? QByteArrayLiteral("demuxer=lavf,demuxer-lavf-format=hls")
        : QByteArray();
    const QByteArray utf8Path = path.toUtf8();
    const char *command[] = {"loadfile", utf8Path.constData(), "replace", fileOptions.constData(), nullptr};
    mpv_node result;
    const int status = mpv_command_ret(m_mpv.get(), command, &result);
    if (status < 0) {
        QTimer::singleShot(0, item, [item, status, path] { item->fail(loadFailureText(status, path)); });
        return;
    }
    if (result.format == MPV_FORMAT_NODE_MAP) {
        const mpv_node_list *map = result.u.list;
        for (int i = 0; i < map->num; ++i) {
            if (qstrcmp(map->keys[i], "playlist_entry_id") == 0 && map->values[i].format == MPV_FORMAT_INT64)
                item->m_entryId = map->values[i].u.int64;
        }
    }
    mpv_free_node_contents(&result);
}

void MediaPlayer::play()
{
    if (!m_mpv) {
        // Kept for the player when it is made, as mpv keeps it from one film to the next.
        m_pause = false;
        updateTimeControlStatus();
        return;
    }
    // A film that has played to its end starts again from the beginning.
    if (m_eofReached && m_item)
        seek(0);
    int pause = 0;
    mpv_set_property(m_mpv.get(), "pause", MPV_FORMAT_FLAG, &pause);
}

void MediaPlayer::pause()
{
    if (!m_mpv) {
        m_pause = true;
        updateTimeControlStatus();
        return;
    }
    int pause = 1;
    mpv_set_property(m_mpv.get(), "pause", MPV_FORMAT_FLAG, &pause);
}

void MediaPlayer::seek(double seconds)
{
    if (!m_mpv || !m_item || m_activeEntryId == 0 || !std::isfinite(seconds))
        return;
    const QByteArray target = QByteArray::number(std::max(0.0, seconds), 'f', 3);
    const char *command[] = {"seek", target.constData(), "absolute", nullptr};
    m_seeking = true;
    mpv_command_async(m_mpv.get(), 0, command);
}

double MediaPlayer::currentTime() const
{
    double seconds = std::nan("");
    if (!m_mpv || !m_item || m_activeEntryId == 0)
        return seconds;
    if (mpv_get_property(m_mpv.get(), "time-pos", MPV_FORMAT_DOUBLE, &seconds) < 0)
        return std::nan("");
    return seconds;
}

double MediaPlayer::duration() const
{
    return m_item ? m_item->duration() : std::nan("");
}

void MediaPlayer::setVolume(double volume)
{
    volume = std::clamp(volume, 0.0, 100.0);
    if (!m_mpv) {
        // Kept for the player when it is made.
        if (volume != m_volume) {
            m_volume = volume;
            Q_EMIT volumeChanged();
        }
        return;
    }
    mpv_set_property(m_mpv.get(), "volume", MPV_FORMAT_DOUBLE, &volume);
}

void MediaPlayer::selectTrack(MediaTrack::Kind kind, std::optional<qint64> id)
{
    if (!m_mpv)
        return;
    const char *name = kind == MediaTrack::Kind::Audio ? "aid" : "sid";
    const QByteArray value = id ? QByteArray::number(*id) : QByteArrayLiteral("no");
    mpv_set_property_string(m_mpv.get(), name, value.constData());
}

void MediaPlayer::addSubtitles(const QString &source, const QString &title, const QString &language)
{
    if (!m_mpv || !m_item)
        return;
    // The film was opened as HLS by force (see startLoading), and that choice holds for every
    // file opened while it plays; subtitle files are WebVTT.
    mpv_set_property_string(m_mpv.get(), "file-local-options/demuxer-lavf-format", "webvtt");
    const QByteArray file = source.toUtf8();
    const QByteArray name = title.toUtf8();
    const QByteArray lang = language.toUtf8();
    // "auto": added to the track list, not shown; the caller chooses what shows.
    const char *command[]
        = {"sub-add", file.constData(), "auto", name.constData(), lang.constData(), nullptr};
    if (mpv_command(m_mpv.get(), command) < 0)
        qCWarning(lcPlayback) << "mpv could not add the subtitles" << title;
}

void MediaPlayer::refreshTracks()
{
    if (!m_mpv)
        return;
    mpv_node node;
    if (mpv_get_property(m_mpv.get(), "track-list", MPV_FORMAT_NODE, &node) < 0)
        return;
    setTracks(tracksFromTrackList(variantFromNode(node).toList()));
    mpv_free_node_contents(&node);
}

void MediaPlayer::setTracks(const QList<MediaTrack> &tracks)
{
    if (tracks == m_tracks)
        return;
    m_tracks = tracks;
    Q_EMIT tracksChanged();
}

void MediaPlayer::setMuted(bool muted)
{
    if (!m_mpv) {
        if (muted != m_muted) {
            m_muted = muted;
            Q_EMIT mutedChanged();
        }
        return;
    }
    int flag = muted ? 1 : 0;
    mpv_set_property(m_mpv.get(), "mute", MPV_FORMAT_FLAG, &flag);
}

void MediaPlayer::updateTimeControlStatus()
{
    TimeControlStatus status = TimeControlStatus::Playing;
    if (m_pause || !m_item || m_item->status() == MediaItem::Status::Failed)
        status = TimeControlStatus::Paused;
    else if (m_item->m_entryId == 0 || m_item->m_entryId != m_activeEntryId || m_coreIdle)
        status = TimeControlStatus::WaitingToPlay;
    if (status == m_timeControlStatus)
        return;
    m_timeControlStatus = status;
    Q_EMIT timeControlStatusChanged(status);
}

} // namespace orvane
