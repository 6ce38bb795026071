/*
 * Holds the state behind the main screen: the sign-in form and banner, the listed screenings and
 * the downloads outside that list, and turns them into rows of two list models. The API client,
 * web sign-in and usage reporter come from injected Dependencies or defaults. Changes from the
 * API, the download manager and the timers funnel into refreshCards, which rebuilds the rows and
 * starts quality lookups. Asynchronous work runs as coroutines wrapped in track, so settled can
 * wait for all of them; most capture m_sessionGeneration and drop their results when a sign-out
 * has bumped it meanwhile.
 */
#include "ContentView.h"

#include "CardTexts.h"
#include "Diagnostics.h"
#include "Usage.h"

#include <QDir>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QStorageInfo>

#include <qcoro/qcorosignal.h>

// The category that the artwork cache declares and logs its warnings to.
Q_LOGGING_CATEGORY(lcScreens, "orvane.screens")

namespace orvane {

// Empty Dependencies make the network manager, browser opener and usage reporter fall back to
// their defaults.
ContentView::ContentView(QObject *parent)
    : ContentView(Dependencies {}, parent)
{
}

ContentView::ContentView(Dependencies dependencies, QObject *parent)
    : QObject(parent)
    , m_dependencies(std::move(dependencies))
    , m_network(m_dependencies.api.network ? m_dependencies.api.network : new QNetworkAccessManager(this))
    , m_api(new OrvaneAPI(
          [&] {
              // The API gets a copy of its dependencies with the network set to m_network, so it
              // shares the manager even when none was injected. This reads m_network, so that
              // member must be declared before m_api.
              OrvaneAPI::Dependencies api = m_dependencies.api;
              api.network = m_network;
              return api;
          }(),
          this))
    , m_webAuth(m_dependencies.browserOpener
              ? new WebAuthSession(QString::fromLatin1(callbackScheme), m_dependencies.browserOpener, this)
              : new WebAuthSession(QString::fromLatin1(callbackScheme), this))
    , m_usage(m_dependencies.usage ? m_dependencies.usage : &Usage::reporter())
    , m_screenings(new ScreeningListModel(this))
    , m_otherDownloads(new OtherDownloadListModel(this))
{
    // Sign-in state, the demo and session expiry all feed the cards, so each change rebuilds them.
    connect(m_api, &OrvaneAPI::isSignedInChanged, this, [this] {
        Q_EMIT signedInChanged();
        refreshCards();
    });
    connect(m_api, &OrvaneAPI::demoChanged, this, [this] { refreshCards(); });
    connect(m_api, &OrvaneAPI::sessionExpiryChanged, this, [this] { refreshCards(); });
    connect(m_webAuth, &WebAuthSession::pendingChanged, this, &ContentView::busyChanged);

    // The sign-in pause counts down once a second; cards follow the clock once a minute.
    m_pauseTicker.setInterval(1000);
    // Each tick re-emits the banner so its countdown text moves; the ticker stops itself once
    // remainingPause reaches zero, and setSignInRetryAt starts it again.
    connect(&m_pauseTicker, &QTimer::timeout, this, [this] {
        Q_EMIT signInBannerChanged();
        if (remainingPause() == 0)
            m_pauseTicker.stop();
    });
    // On the minute, as a clock turns: the first tick waits for the next whole minute.
    m_minuteTicker.setSingleShot(true);
    connect(&m_minuteTicker, &QTimer::timeout, this, [this] {
        // clockTicked forces every row to be recomputed, because card states depend on the time
        // even when their inputs are equal.
        refreshCards(true);
        // The delay is worked out afresh from the wall clock each time, so late ticks do not pile
        // up: at 59,300 ms into a minute it is 60,000 − 59,300 = 700 ms.
        m_minuteTicker.start(int(60'000 - QDateTime::currentMSecsSinceEpoch() % 60'000));
    });
    m_minuteTicker.start(int(60'000 - QDateTime::currentMSecsSinceEpoch() % 60'000));

    // Time base for the transfer samples, read in seconds by sampleTransfers.
    m_transferClock.start();
    m_transferTicker.setInterval(1000);
    connect(&m_transferTicker, &QTimer::timeout, this, &ContentView::sampleTransfers);

    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            applicationBecameActive();
    });
}

ContentView::~ContentView()
{
    stopWatchingOptionKey();
}

void ContentView::setDownloadManager(DownloadManager *manager)
{
    if (m_downloadManager == manager)
        return;
    // Connections to the previous manager are cut first, so its signals no longer reach this view.
    for (const auto &connection : std::as_const(m_managerConnections))
        disconnect(connection);
    m_managerConnections.clear();
    m_downloadManager = manager;
    if (manager) {
        const auto follow = [this] { refreshCards(); };
        m_managerConnections << connect(manager, &DownloadManager::recordsChanged, this, follow)
                             << connect(manager, &DownloadManager::progressChanged, this, follow)
                             << connect(manager, &DownloadManager::pausedIdsChanged, this, follow)
                             << connect(manager, &DownloadManager::waitingChanged, this, follow);
    }
    Q_EMIT collaboratorsChanged();
    refreshCards();
}

void ContentView::setPlayerController(PlayerController *controller)
{
    if (m_playerController == controller)
        return;
    // The first time this disconnects an empty connection, which does nothing.
    disconnect(m_damageConnection);
    m_playerController = controller;
    // What playing finds wrong with a downloaded film stays on its card.
    if (controller)
        m_damageConnection = connect(controller, &PlayerController::packageDamaged, this,
            [this](const QString &packageFolder, const QStringList &files) {
                // A report that arrives while no download manager is set is dropped.
                if (m_downloadManager)
                    m_downloadManager->markDamaged(packageFolder, files);
            });
    Q_EMIT collaboratorsChanged();
}

// -- State ---------------------------------------------------------------------------------------

bool ContentView::isSignedIn() const
{
    return m_api->isSignedIn();
}

bool ContentView::isSessionExpired() const
{
    return m_api->isSessionExpired(m_dependencies.now());
}

QList<OfflineEventItem> ContentView::listedEvents() const
{
    // The demo, when there is one, comes after the fetched events.
    QList<OfflineEventItem> listed = m_events;
    listed.append(m_api->demo());
    return listed;
}

std::optional<OfflineEventItem> ContentView::listedEvent(const QString &id) const
{
    for (const OfflineEventItem &event : listedEvents()) {
        if (event.id == id)
            return event;
    }
    return std::nullopt;
}

std::optional<DownloadRecord> ContentView::recordFor(const QString &id) const
{
    return m_downloadManager ? m_downloadManager->record(id) : std::nullopt;
}

QList<DownloadRecord> ContentView::otherDownloads() const
{
    QList<DownloadRecord> others;
    if (!m_downloadManager)
        return others;
    QSet<QString> listed;
    for (const OfflineEventItem &event : listedEvents())
        listed.insert(event.id);
    // Records of listed screenings show on their cards, so only the rest count here. A record
    // without a user is shown to anyone; one with a user is shown only when it matches the
    // signed-in viewer, and never when nobody is signed in.
    const auto viewer = m_api->userId();
    for (const DownloadRecord &record : m_downloadManager->records()) {
        if (listed.contains(record.rentalId))
            continue;
        if (!record.userId || (viewer && *viewer == *record.userId))
            others.append(record);
    }
    return others;
}

QStringList ContentView::listedIds() const
{
    QStringList ids;
    for (const OfflineEventItem &event : listedEvents())
        ids << event.id;
    return ids;
}

QStringList ContentView::otherDownloadIds() const
{
    QStringList ids;
    for (const DownloadRecord &record : otherDownloads())
        ids << record.rentalId;
    return ids;
}

QUrl ContentView::backdropURL() const
{
    if (m_events.isEmpty())
        return {};
    // Only the first fetched event gives the backdrop, never the demo; an event without a banner
    // gives an empty URL.
    return m_events.first().bannerURL(m_api->bundle()).value_or(QUrl());
}

void ContentView::setEmail(const QString &email)
{
    if (m_email == email)
        return;
    m_email = email;
    Q_EMIT formChanged();
    Q_EMIT signInBannerChanged();
}

void ContentView::setPassword(const QString &password)
{
    if (m_password == password)
        return;
    m_password = password;
    Q_EMIT formChanged();
    Q_EMIT signInBannerChanged();
}

void ContentView::setEvents(const QList<OfflineEventItem> &events)
{
    // The backdrop is compared before and after, so a new list emits listChanged only when the
    // backdrop moved.
    const QUrl backdrop = backdropURL();
    m_events = events;
    refreshCards();
    if (backdrop != backdropURL())
        Q_EMIT listChanged();
}

void ContentView::setHasLoadedList(bool loaded)
{
    if (m_hasLoadedList == loaded)
        return;
    m_hasLoadedList = loaded;
    Q_EMIT listChanged();
}

void ContentView::setBusy(bool busy)
{
    if (m_isBusy == busy)
        return;
    m_isBusy = busy;
    Q_EMIT busyChanged();
    Q_EMIT signInBannerChanged();
}

void ContentView::setErrorMessage(const std::optional<QString> &message)
{
    if (m_errorMessage == message)
        return;
    m_errorMessage = message;
    Q_EMIT errorMessageChanged();
}

void ContentView::setSignInProblem(const std::optional<SignInProblem> &problem)
{
    // No equality check: setting the same problem again still re-emits the banner.
    m_signInProblem = problem;
    Q_EMIT signInBannerChanged();
}

void ContentView::setSignInRetryAt(const std::optional<QDateTime> &retryAt)
{
    m_signInRetryAt = retryAt;
    // A retry time starts the per-second countdown; clearing it leaves the ticker to stop on its
    // own.
    if (retryAt)
        m_pauseTicker.start();
    Q_EMIT signInBannerChanged();
}

void ContentView::setShowsAPIURL(bool shows)
{
    if (m_showsAPIURL == shows)
        return;
    m_showsAPIURL = shows;
    Q_EMIT showsAPIURLChanged();
}

CardInputs ContentView::cardInputs(const OfflineEventItem &event) const
{
    // Inputs start as no progress and not paused, and the download manager fills them in when one
    // is set. The waiting line is looked up only for a download that is not paused.
    CardInputs inputs {event, recordFor(event.id), 0, false, m_findingFilm.contains(event.id)};
    if (m_downloadManager) {
        inputs.progress = m_downloadManager->progress().value(event.id, 0.0);
        inputs.isPaused = m_downloadManager->pausedIds().contains(event.id);
        if (!inputs.isPaused)
            inputs.waitingText = m_downloadManager->waitingLine(event.id, m_dependencies.now());
    }
    // Speed and time left appear only for downloads that sampleTransfers is measuring.
    if (const auto rate = m_transferRates.constFind(event.id); rate != m_transferRates.constEnd())
        inputs.transferText = TransferTexts::line(rate->bytesPerSecond(), rate->secondsLeft());
    return inputs;
}

ScreeningRow ContentView::cardRow(
    const OfflineEventItem &event, const CardInputs &inputs, bool recompute) const
{
    ScreeningRow row;
    if (recompute) {
        row.id = event.id;
        row.state = screeningCardState(inputs, m_dependencies.now());
        row.start = event.startValue();
        row.bannerURL = event.bannerURL(m_api->bundle()).value_or(QUrl());
        row.mediaURL = event.hlsURL.value_or(QUrl());
    } else {
        // refreshCards passes false only when the id already has a row and its inputs are
        // unchanged, so indexOf finds it; the reused row gets only its quality fields rebuilt
        // below.
        row = m_screenings->rows().at(m_screenings->indexOf(event.id));
    }
    const CardQualities qualities = m_qualities.value(event.id);
    // Qualities count only if they were loaded for the film's current address; after the film
    // moves they are ignored until loaded again.
    const bool current = qualities.qualitiesURL && event.hlsURL && *qualities.qualitiesURL == *event.hlsURL;
    row.qualityItems.clear();
    row.selectedQuality = -1;
    if (current) {
        // The volume the download check looks at.
        const QStorageInfo volume(QDir::homePath());
        // Less what the downloads under way will still write.
        const std::optional<qint64> freeBytes = volume.isValid()
            ? std::optional(std::max<qint64>(0, volume.bytesAvailable() - bytesStillToCome()))
            : std::nullopt;
        // Free space is the home volume's available bytes less bytesStillToCome, floored at zero:
        // 10 GB available with 3 GB still to come offers 7 GB. Each quality becomes a menu entry
        // map, and the selected one's index is kept, -1 when none matches.
        for (qsizetype i = 0; i < qualities.qualities.size(); ++i) {
            const DownloadQuality &quality = qualities.qualities.at(i);
            const CardTexts::QualityMenuEntry entry
                = CardTexts::qualityMenuEntry(quality, freeBytes, m_lastThroughput, m_dependencies.now());
            row.qualityItems << QVariantMap {
                {QStringLiteral("title"), entry.title}, {QStringLiteral("enabled"), entry.enabled}};
            if (qualities.quality && *qualities.quality == quality)
                row.selectedQuality = int(i);
        }
    }
    // A download that waits for availability has a fixed title; otherwise the quality label
    // appears only with current, loaded qualities.
    row.downloadTitle = row.state.downloadAction == ScreeningAction::downloadWhenAvailable
        ? QStringLiteral("Download when available")
        : CardTexts::downloadTitle(current ? qualities.qualities : QList<DownloadQuality> {},
            current ? qualities.quality : std::nullopt);
    return row;
}

void ContentView::sampleTransfers()
{
    QSet<QString> running;
    if (m_downloadManager) {
        // Only records in the Downloading state that have a task and are not paused are sampled,
        // each with bytes received and fraction done at the current time in seconds.
        const double now = m_transferClock.elapsed() / 1000.0;
        for (const DownloadRecord &record : m_downloadManager->records()) {
            DownloadTask *task = m_downloadManager->task(record.rentalId);
            if (record.state != DownloadRecord::State::Downloading || !task
                || m_downloadManager->pausedIds().contains(record.rentalId))
                continue;
            running.insert(record.rentalId);
            // The first sample of a download creates its rate here.
            TransferRate &rate = m_transferRates[record.rentalId];
            rate.add(now, task->countOfBytesReceived(), task->fractionCompleted());
            // The pace the quality menu's "ready by" counts on.
            if (const auto pace = rate.bytesPerSecond(); pace && *pace > 0)
                m_lastThroughput = *pace;
        }
    }
    // A paused, finished or removed download starts its measurement afresh when it runs again.
    for (auto it = m_transferRates.begin(); it != m_transferRates.end();) {
        if (running.contains(it.key()))
            ++it;
        else
            it = m_transferRates.erase(it);
    }
    // With nothing running the ticker stops; refreshCards starts it again when a record is
    // Downloading.
    if (running.isEmpty())
        m_transferTicker.stop();
    // Cards are refreshed after every sample so the new transfer texts enter their inputs.
    refreshCards();
}

void ContentView::refreshCards(bool clockTicked)
{
    // Expiry is compared with the last pass, so sessionExpiredChanged fires when time alone
    // crosses the expiry, too.
    const bool expired = isSessionExpired();
    if (expired != m_wasSessionExpired) {
        m_wasSessionExpired = expired;
        Q_EMIT sessionExpiredChanged();
    }

    QList<ScreeningRow> rows;
    QHash<QString, CardInputs> inputsById;
    QStringList showDownloadNow;
    for (const OfflineEventItem &event : listedEvents()) {
        const CardInputs inputs = cardInputs(event);
        const int previous = m_screenings->indexOf(event.id);
        const auto known = m_cardInputs.constFind(event.id);
        // A row is rebuilt when it is new, when its inputs differ from the last pass, or when the
        // clock ticked.
        const bool unchanged = previous >= 0 && known != m_cardInputs.constEnd() && *known == inputs;
        ScreeningRow row = cardRow(event, inputs, clockTicked || !unchanged);
        // A card that turns to show its download button, or whose film moved, gets its qualities.
        const bool wasShowing = previous >= 0 && m_screenings->rows().at(previous).state.showsDownloadButton
            && m_screenings->rows().at(previous).mediaURL == row.mediaURL;
        // A card that starts showing its download button, or shows it for a different media
        // address, gets its qualities loaded.
        if (row.state.showsDownloadButton && !wasShowing)
            showDownloadNow << event.id;
        inputsById.insert(event.id, inputs);
        rows << row;
    }
    // The map is replaced whole, so inputs of events no longer listed go with it.
    m_cardInputs = inputsById;
    m_screenings->setRows(rows);

    QList<OtherDownloadRow> others;
    const QDateTime now = m_dependencies.now();
    for (const DownloadRecord &record : otherDownloads()) {
        const double progress
            = m_downloadManager ? m_downloadManager->progress().value(record.rentalId, 0.0) : 0.0;
        others << OtherDownloadRow {record.rentalId, otherDownloadState(record, progress, now)};
    }
    m_otherDownloads->setRows(others);

    // Speed and time left are measured only while something downloads.
    if (m_downloadManager && !m_transferTicker.isActive()) {
        // Any record in the Downloading state starts the ticker, a paused one too; sampleTransfers
        // stops it again when none is running.
        for (const DownloadRecord &record : m_downloadManager->records()) {
            if (record.state == DownloadRecord::State::Downloading) {
                m_transferTicker.start();
                break;
            }
        }
    }

    // Quality lookups begin only once both models hold the new rows.
    for (const QString &id : std::as_const(showDownloadNow))
        loadQualities(id);
}

QCoro::Task<> ContentView::track(QCoro::Task<> task)
{
    QPointer<ContentView> self(this);
    // The count goes up before the task is awaited and down when it ends; operationsSettled fires
    // when the last tracked task ends, and nothing is touched if the view is gone by then.
    ++m_operationsInFlight;
    co_await std::move(task);
    if (!self)
        co_return;
    if (--m_operationsInFlight == 0)
        Q_EMIT operationsSettled();
}

QCoro::Task<> ContentView::settled()
{
    // Returns at once when nothing is in flight; otherwise waits for the next operationsSettled.
    if (m_operationsInFlight > 0)
        co_await qCoro(this, &ContentView::operationsSettled);
}

// -- The window's life ---------------------------------------------------------------------------

void ContentView::appear()
{
    // The callback holds a guarded pointer, so an unauthorized answer after the view is gone does
    // nothing.
    m_api->setOnUnauthorized([self = QPointer<ContentView>(this)] {
        if (self)
            self->onUnauthorized();
    });
    track(restoreSession());
}

QCoro::Task<> ContentView::restoreSession()
{
    QPointer<ContentView> self(this);
    const quint64 generation = m_sessionGeneration;
    co_await m_api->restoreSession();
    if (!self)
        co_return;
    // The cached list and the start-up fetch apply only when no sign-out came in between and a
    // session was restored; the restoring state ends either way.
    const bool stale = isStale(generation);
    if (!stale && m_api->isSignedIn()) {
        const QList<OfflineEventItem> cached = m_api->cachedOfflineEvents();
        setEvents(cached);
        // With an empty cache the list stays not loaded until fetchAtStart finishes.
        setHasLoadedList(!cached.isEmpty());
        track(fetchAtStart());
    }
    m_isRestoringSession = false;
    Q_EMIT restoringSessionChanged();
}

QCoro::Task<> ContentView::fetchAtStart()
{
    QPointer<ContentView> self(this);
    const quint64 generation = m_sessionGeneration;
    try {
        const QList<OfflineEventItem> fetched = co_await m_api->myOfflineEvents();
        if (!self || isStale(generation))
            co_return;
        setEvents(fetched);
    } catch (const std::exception &) {
        // The cached list stays; a failed start-up fetch is not the viewer's concern.
    }
    // A failed fetch keeps the cached list but still marks the list loaded and runs the follow-up
    // lookups.
    if (!self || isStale(generation))
        co_return;
    setHasLoadedList(true);
    afterListLoaded();
    co_await m_api->loadEmailIfNeeded();
}

void ContentView::afterListLoaded()
{
    findMissingFilms();
    track([](QPointer<OrvaneAPI> api) -> QCoro::Task<> {
        if (api)
            co_await api->refreshDemo();
    }(m_api));
}

void ContentView::refresh()
{
    // An expired session is not refreshed: the viewer is signed out and shown the expiry problem
    // instead.
    if (isSessionExpired()) {
        signOut(QStringLiteral("session_expired"));
        setSignInProblem(SignInProblem::sessionExpired());
        return;
    }
    // Clearing the tried set lets an explicit refresh look up missing films again.
    m_filmLookupsTried.clear();
    setBusy(true);
    setErrorMessage(std::nullopt);
    track(runRefresh());
}

QCoro::Task<> ContentView::runRefresh()
{
    QPointer<ContentView> self(this);
    const quint64 generation = m_sessionGeneration;
    std::exception_ptr failure;
    try {
        const QList<OfflineEventItem> fetched = co_await m_api->myOfflineEvents();
        if (!self || isStale(generation))
            co_return;
        setEvents(fetched);
        // The service answered with the saved list: say so rather than pretend it is fresh.
        if (m_api->offlineListShown())
            setErrorMessage(QStringLiteral("You're offline \u2014 showing saved screenings"));
        afterListLoaded();
        co_await m_api->loadEmailIfNeeded();
    } catch (...) {
        // The failure is kept rather than handled in the catch, so the stale-session check comes
        // first and a stale refresh reports nothing.
        failure = std::current_exception();
    }
    // A sign-out (or a refused session) meanwhile ended this refresh's session: its results and
    // its busy state belong to nobody now.
    if (!self || isStale(generation))
        co_return;
    setHasLoadedList(true);
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const APIError &error) {
            // An unauthorized error shows no message and is not captured.
            if (error.kind() != APIError::Kind::unauthorized) {
                Diagnostics::captureError(error);
                setErrorMessage(error.errorDescription());
            }
        } catch (const NetworkError &error) {
            Diagnostics::captureError(error);
            setErrorMessage(error.errorDescription());
        } catch (const std::exception &error) {
            Diagnostics::captureError(error);
            setErrorMessage(QString::fromUtf8(error.what()));
        }
    }
    // Busy ends here only when the session is still current; a sign-out has already cleared it.
    setBusy(false);
}

void ContentView::refreshQuietly()
{
    // Skipped when signed out, when the session has expired, or while a visible refresh runs;
    // failures give no message.
    if (!m_api->isSignedIn() || isSessionExpired() || m_isBusy)
        return;
    track(quietRefresh());
}

QCoro::Task<> ContentView::quietRefresh()
{
    QPointer<ContentView> self(this);
    const quint64 generation = m_sessionGeneration;
    QList<OfflineEventItem> fetched;
    try {
        fetched = co_await m_api->myOfflineEvents();
    } catch (const std::exception &) {
        co_return;
    }
    if (!self || isStale(generation))
        co_return;
    setEvents(fetched);
    setHasLoadedList(true);
    afterListLoaded();
}

void ContentView::applicationBecameActive()
{
    // Only while the screenings list is shown.
    if (!m_api->isSignedIn())
        return;
    if (m_downloadManager)
        m_downloadManager->removeExpired();
    refreshQuietly();
}

void ContentView::findMissingFilms()
{
    if (isSessionExpired())
        return;
    const QDateTime now = m_dependencies.now();
    bool finding = false;
    for (const OfflineEventItem &event : std::as_const(m_events)) {
        // Demo events and events whose download is already open are skipped, and each remaining
        // event is tried at most once until a refresh or sign-out clears the tried set.
        if (event.isDemo() || event.downloadOpens(now))
            continue;
        if (m_filmLookupsTried.contains(event.id))
            continue;
        m_filmLookupsTried.insert(event.id);
        // Events without a media address, or with one the API guessed, are looked up and show a
        // finding state; the others are rechecked quietly in case their film moved.
        if (!event.hlsURL || m_api->guessedMediaIds().contains(event.id)) {
            m_findingFilm.insert(event.id);
            finding = true;
            track(lookUpFilm(event));
        } else {
            track(recheckFilm(event));
        }
    }
    // One refresh makes all the new finding states appear together.
    if (finding)
        refreshCards();
}

bool ContentView::replaceMedia(const QString &id, const FilmMedia &media)
{
    // Only fetched events are searched, so the demo's media is never replaced; false when the
    // event is no longer listed.
    for (OfflineEventItem &event : m_events) {
        if (event.id != id)
            continue;
        event.hlsURL = media.hlsURL;
        event.drmAssetId = media.assetId;
        refreshCards();
        return true;
    }
    return false;
}

QCoro::Task<> ContentView::lookUpFilm(OfflineEventItem event)
{
    QPointer<ContentView> self(this);
    const quint64 generation = m_sessionGeneration;
    std::optional<FilmMedia> media;
    try {
        media = co_await m_api->resolveMedia(event);
    } catch (const std::exception &) {
    }
    if (!self || isStale(generation))
        co_return;
    if (media)
        replaceMedia(event.id, *media);
    // A failed lookup still clears the finding state, so the card stops waiting.
    m_findingFilm.remove(event.id);
    refreshCards();
}

QCoro::Task<> ContentView::recheckFilm(OfflineEventItem event)
{
    QPointer<ContentView> self(this);
    const quint64 generation = m_sessionGeneration;
    std::optional<FilmMedia> moved;
    try {
        moved = co_await m_api->recheckMedia(event);
    } catch (const std::exception &) {
        co_return;
    }
    if (!self || !moved || isStale(generation))
        co_return;
    // A refresh may have dropped the event while it was rechecked; a moved address applies only
    // while it is still listed.
    if (!std::any_of(
            m_events.cbegin(), m_events.cend(), [&](const OfflineEventItem &e) { return e.id == event.id; }))
        co_return;
    Diagnostics::breadcrumb(Diagnostics::Level::Info, QStringLiteral("film"), QStringLiteral("moved"),
        {{QStringLiteral("id"), event.id},
            {QStringLiteral("url"), moved->hlsURL ? moved->hlsURL->toString() : QString()}});
    replaceMedia(event.id, *moved);
}

void ContentView::onUnauthorized()
{
    signOut(QStringLiteral("session_expired"));
    setSignInProblem(SignInProblem::sessionExpired());
}

void ContentView::signOut(const QString &reason)
{
    // Usage counts a sign-out only when there was a session to end.
    if (m_api->isSignedIn())
        m_usage->track(Usage::Event::SignedOut, {{QStringLiteral("reason"), reason}});
    if (m_playerController)
        m_playerController->stop();
    // Whatever the last session still has in flight is dropped when it comes back.
    ++m_sessionGeneration;
    m_api->signOut();
    m_events.clear();
    m_filmLookupsTried.clear();
    m_findingFilm.clear();
    setHasLoadedList(false);
    setBusy(false);
    setPassword(QString());
    setErrorMessage(std::nullopt);
    refreshCards();
    // Emitted even when hasLoadedList did not change, since the backdrop went with the events.
    Q_EMIT listChanged();
}

} // namespace orvane
