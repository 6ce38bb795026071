// What the viewer asks of a screening's card or of an "Expired downloads" row.
#include "ArtworkCache.h"
#include "CardTexts.h"
#include "ContentView.h"
#include "Diagnostics.h"
#include "Usage.h"

#include <QFileInfo>

namespace orvane {

QString ContentView::startsIn(const QDateTime &start) const
{
    const QDateTime now = m_dependencies.now();
    if (!start.isValid() || start <= now)
        return {};
    return QStringLiteral("Starts in ") + CardTexts::countdown(start, now);
}

// Walks the cards in display order and acts on the first button marked default. It goes through
// handleEventAction by the action's name, so the same lookups and quality choice apply as for a
// click.
void ContentView::triggerDefaultAction()
{
    for (const ScreeningRow &row : m_screenings->rows()) {
        for (const CardButton &button : row.state.buttons) {
            if (button.isDefault) {
                handleEventAction(row.id, actionName(button.action));
                return;
            }
        }
    }
}

// Returns early when the screening isn't listed or has no media address yet. The loaded list is
// kept per card together with the address it was fetched for. For example, if card "a" holds a
// list for U1 and its address becomes U2, the entry is emptied and a fetch for U2 starts.
void ContentView::loadQualities(const QString &id)
{
    const auto event = listedEvent(id);
    if (!event || !event->hlsURL)
        return;
    const QUrl url = *event->hlsURL;
    // operator[] creates an empty entry when the card has none yet.
    CardQualities &qualities = m_qualities[id];
    if (qualities.qualitiesURL == url)
        return;
    // A list for another address is never shown (rows show only the current one's); drop it.
    if (qualities.qualitiesURL)
        qualities = CardQualities {};
    // The in-flight key joins id and address, so a fetch for a new address isn't blocked by one
    // still running for the old address.
    const QString key = id + u'\n' + url.toString();
    if (m_qualitiesLoading.contains(key))
        return;
    m_qualitiesLoading.insert(key);
    track(fetchQualities(id, url));
}

QCoro::Task<> ContentView::fetchQualities(QString id, QUrl url)
{
    // The view may be destroyed while the fetch is awaited; self turns null then and nothing below
    // touches members.
    QPointer<ContentView> self(this);
    QList<DownloadQuality> options;
    bool failed = false;
    try {
        options = co_await DownloadQuality::options(*m_network, url);
    } catch (const std::exception &) {
        failed = true;
    }
    if (!self)
        co_return;
    // The key is removed even after a failure. Because a failed or dropped fetch stores no list,
    // the next loadQualities call for that address fetches again.
    m_qualitiesLoading.remove(id + u'\n' + url.toString());
    const auto event = listedEvent(id);
    // Dropped when the card's address moved on meanwhile.
    if (failed || !event || event->hlsURL != url)
        co_return;
    // The first option is preselected; an empty list leaves no quality, so a later download skips
    // the disk-space check.
    m_qualities.insert(
        id, CardQualities {options, options.isEmpty() ? std::nullopt : std::optional(options.first()), url});
    refreshCards();
}

// An unknown id or an index outside the loaded list is ignored.
void ContentView::selectQuality(const QString &id, int index)
{
    auto it = m_qualities.find(id);
    if (it == m_qualities.end() || index < 0 || index >= it->qualities.size())
        return;
    it->quality = it->qualities.at(index);
    refreshCards();
}

qint64 ContentView::bytesStillToCome() const
{
    return m_downloadManager ? m_downloadManager->bytesStillToCome() : 0;
}

void ContentView::handleEventAction(const QString &id, const QString &actionText)
{
    const auto event = listedEvent(id);
    const auto action = actionFromName(actionText);
    if (!event || !action)
        return;
    // A selected quality is passed only when its list was loaded for the card's current address;
    // otherwise no quality is sent.
    const CardQualities qualities = m_qualities.value(id);
    const bool current = qualities.qualitiesURL && event->hlsURL && *qualities.qualitiesURL == *event->hlsURL;
    handle(*action, *event, current ? qualities.quality : std::nullopt);
}

void ContentView::handleRecordAction(const QString &rentalId, const QString &actionText)
{
    const auto record = recordFor(rentalId);
    const auto action = actionFromName(actionText);
    if (record && action)
        handle(*action, *record);
}

void ContentView::handle(
    ScreeningAction action, const OfflineEventItem &event, std::optional<DownloadQuality> quality)
{
    // The record is looked up by the event's id, which doubles as the rental id.
    const auto record = recordFor(event.id);
    switch (action) {
    case ScreeningAction::download:
        downloadEvent(event, quality);
        return;
    case ScreeningAction::downloadWhenAvailable:
        downloadWhenAvailable(event, quality);
        return;
    // A retry is ignored without a message once the viewing window has ended.
    case ScreeningAction::retry:
        if (viewingWindowEnded(event, m_dependencies.now()))
            return;
        // A failed download goes on from what had arrived, when it is started the same way.
        if (record && m_downloadManager)
            m_downloadManager->retry(*record);
        // downloadEvent still runs all its checks and starts the download with no chosen quality.
        downloadEvent(event, std::nullopt);
        return;
    default:
        if (record)
            handle(action, *record);
        return;
    }
}

void ContentView::handle(ScreeningAction action, const DownloadRecord &record)
{
    // Without a download manager every record action is ignored, including play and delete.
    if (!m_downloadManager)
        return;
    switch (action) {
    // These three actions need the listed event, so the record-only overload ignores them.
    case ScreeningAction::download:
    case ScreeningAction::downloadWhenAvailable:
    case ScreeningAction::retry:
        return;
    case ScreeningAction::play:
        playOffline(record);
        return;
    case ScreeningAction::pause:
        m_downloadManager->pause(record.rentalId);
        return;
    case ScreeningAction::resume:
        m_downloadManager->resume(record.rentalId);
        return;
    case ScreeningAction::cancel:
        m_downloadManager->cancel(record.rentalId);
        return;
    case ScreeningAction::deleteDownload:
        // Deletion only asks here; confirmDelete performs it and dismissDelete drops the request.
        m_pendingDelete = record;
        Q_EMIT pendingDeleteChanged();
        return;
    case ScreeningAction::repair:
        m_downloadManager->repair(record.rentalId);
        return;
    }
}

void ContentView::downloadEvent(const OfflineEventItem &event, const std::optional<DownloadQuality> &quality)
{
    // The checks run in a fixed order: session, viewing window, media address, opening time, then
    // disk space. The first one that fails sets its message and stops. An expired session signs
    // out first and then sets the banner.
    if (isSessionExpired()) {
        signOut(QStringLiteral("session_expired"));
        setSignInProblem(SignInProblem::sessionExpired());
        return;
    }
    if (viewingWindowEnded(event, m_dependencies.now())) {
        setErrorMessage(QStringLiteral("Viewing window ended"));
        return;
    }
    if (!event.hlsURL) {
        setErrorMessage(QStringLiteral("This screening's film isn't available for download yet"));
        Diagnostics::shown(QStringLiteral("Download: film not available yet"));
        return;
    }
    // downloadOpens yields a time only while downloading hasn't opened yet; that time is shown in
    // the venue's local time.
    if (const auto opens = event.downloadOpens(m_dependencies.now())) {
        setErrorMessage(QStringLiteral("Available to download from ")
            + event.venueTime(*opens, DateStyle::monthDayYearTime()));
        return;
    }
    if (quality) {
        // Free space is weighed against what the running downloads will still write, so two
        // downloads don't count the same free bytes.
        if (const auto problem = quality->diskSpaceProblem(bytesStillToCome())) {
            setErrorMessage(*problem);
            Diagnostics::shown(QStringLiteral("Download: not enough disk space"));
            return;
        }
    }
    setErrorMessage(std::nullopt);
    track(startDownload(event, quality));
}

// Asked for before the window opens: the download service holds the download until the window's
// opening and starts it then by itself, with the app open or not. The checks of a download by hand
// that can change until then run when it starts: the viewing window in the service, free space in
// its fetcher (it waits for room rather than failing). A disk that is already too small for the
// chosen quality is said now.
void ContentView::downloadWhenAvailable(
    const OfflineEventItem &event, const std::optional<DownloadQuality> &quality)
{
    // Every case other than "not yet open, with a valid session, window and address" goes through
    // downloadEvent. Either it starts now or it is refused with downloadEvent's message.
    const auto opens = event.downloadOpens(m_dependencies.now());
    if (!opens || isSessionExpired() || viewingWindowEnded(event, m_dependencies.now()) || !event.hlsURL)
        return downloadEvent(event, quality); // open by now, or refused the way a download is
    if (quality) {
        if (const auto problem = quality->diskSpaceProblem(bytesStillToCome())) {
            setErrorMessage(*problem);
            Diagnostics::shown(QStringLiteral("Download: not enough disk space"));
            return;
        }
    }
    setErrorMessage(std::nullopt);
    // The opening time becomes notBefore, which the manager receives as the earliest start.
    track(startDownload(event, quality, *opens));
}

QCoro::Task<> ContentView::startDownload(
    OfflineEventItem event, std::optional<DownloadQuality> quality, std::optional<QDateTime> notBefore)
{
    // The manager is held by QPointer because start runs asynchronously and the manager may be
    // replaced or destroyed meanwhile.
    QPointer<DownloadManager> manager(m_downloadManager);
    if (!manager)
        co_return;
    // Both callers return before this point when hlsURL is empty.
    const QUrl asset = *event.hlsURL;
    const DownloadManager::Playback playback {event.id, asset, event.drmAssetId};
    // The license end is computed at the moment the download is requested, from the injected
    // clock.
    const std::optional<QDateTime> licenseEnd = event.licenseEnd(m_dependencies.now());
    const std::optional<QString> userId = m_api->userId();
    // Named arguments only: a temporary inside this await would be destroyed twice by g++ 12.
    auto started = manager->start(asset, playback, event.filmTitle, event.id, event.start, licenseEnd,
        event.banner, quality, userId, notBefore);
    co_await std::move(started);
}

void ContentView::reveal(const QString &id)
{
    // indexOf gives -1 for a screening that isn't listed, and the list receives that row as is.
    Q_EMIT revealRequested(id, m_screenings->indexOf(id));
}

void ContentView::playOffline(const DownloadRecord &record)
{
    const QDateTime now = m_dependencies.now();
    // Playback silently does nothing unless the download is complete, its rental hasn't ended, the
    // movie file exists on disk and a player is set.
    if (record.state != DownloadRecord::State::Downloaded)
        return;
    if (record.rentalEnd && *record.rentalEnd < now)
        return;
    if (!record.moviePath || !QFileInfo::exists(*record.moviePath))
        return;
    if (!m_playerController)
        return;
    setErrorMessage(std::nullopt);
    std::optional<QDateTime> start;
    // The listed event's start is preferred; the record's own screening start covers screenings no
    // longer listed.
    if (const auto event = listedEvent(record.rentalId); event && event->start)
        start = event->start;
    else
        start = record.screeningStart();
    const auto email = m_api->email();
    m_playerController->load(QUrl::fromLocalFile(*record.moviePath), record.title, start, email,
        Usage::screening(record.rentalId, record.title, start, now));
    // The desktop's media controls show the card's artwork when it is in the cache.
    if (const auto event = listedEvent(record.rentalId)) {
        // Artwork is set only when the listed event has a banner and its file is already cached;
        // nothing is fetched here.
        if (const auto banner = event->bannerURL(m_api->bundle())) {
            const QString artwork = ArtworkCache::filePath(*banner);
            if (QFileInfo::exists(artwork))
                m_playerController->setArtwork(QUrl::fromLocalFile(artwork));
        }
    }
    // The player window is opened only after the player has been loaded.
    Q_EMIT openWindowRequested(QStringLiteral("player"));
}

QString ContentView::pendingDeleteTitle() const
{
    if (!m_pendingDelete)
        return {};
    // The title sits between curly double quotes.
    return QStringLiteral("Delete \u201C") + m_pendingDelete->title + QStringLiteral("\u201D?");
}

void ContentView::confirmDelete()
{
    // The dialog is dismissed even when no manager is set.
    if (m_pendingDelete && m_downloadManager)
        m_downloadManager->deleteDownload(*m_pendingDelete);
    dismissDelete();
}

void ContentView::dismissDelete()
{
    // Emits only when a delete was pending, so repeated dismissals cause no redundant
    // notifications.
    if (!m_pendingDelete)
        return;
    m_pendingDelete.reset();
    Q_EMIT pendingDeleteChanged();
}

} // namespace orvane
