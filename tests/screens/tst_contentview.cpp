/*
 * Drives ContentView, the main window's controller, end to end against a local service started in
 * demo mode, a usage recorder and crash reporter that write under a temporary directory, and a
 * DownloadManager over a scripted download session. init builds these shared pieces fresh for each
 * test function, and cleanup tears them down in dependency order. makeView wires a ContentView to
 * them through its Dependencies, routing the clock and the browser opener through fixture fields
 * so a test can move time or capture the sign-in address. Each test acts on the view, waits for
 * view->settled() so its asynchronous work ends, then checks the view's state, the recorded usage
 * events, the service's request log or the session's created tasks.
 */
#include "ContentView.h"
#include "CrashReporter.h"
#include "LocalService.h"
#include "RecordedUsage.h"
#include "ScriptedDownloadSession.h"
#include "TaskWait.h"

#include <QJsonArray>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <QtQml/QQmlExtensionPlugin>

// Imports the screens QML plugin so its registered types are linked into this executable before
// any view is built.
Q_IMPORT_QML_PLUGIN(Orvane_ScreensPlugin)

using namespace orvane;
namespace ls = orvane::localservice;

// The main window's controller against the local service, the real Secret Service and a
// download manager whose session the test scripts.
class TestContentView : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void signInLoadsTheListWithTheDemoLast();
    void signInFailures_data();
    void signInFailures();
    void rateLimitPausesSignIn();
    void webSignInEndToEndAndCancelled();
    void restoredSessionShowsTheCacheAtOnce();
    void refreshAfterExpirySignsOutWithoutARequest();
    void filmsAreLookedUpOncePerList();
    void downloadChecks();
    void downloadWhenAvailableIsHeldUntilTheWindowOpens();
    void freeSpaceLeavesRoomForTheDownloadsUnderWay();
    void retryDeletesThenStartsAtTheSameQuality();
    void playOfflineConditions();
    void deleteNeedsConfirmation();
    void otherDownloadsBelongToTheViewer();
    void qualitiesLoadOncePerAddress();
    void oneDownloadChangesOneRow();
    void qualitiesLoadWhenTheButtonAppears();
    void staleTasksDropTheirResults();
    void offlineRefreshSaysSo();
    void endedViewingWindowOffersNothing();
    void demoBannerComesFromTheServiceImageHost();

private:
    // The default is an invalid QDateTime, which leaves whatever clock m_now already holds.
    std::unique_ptr<ContentView> makeView(const QDateTime &now = {});
    // Gives a default-constructed ScreeningRow when the id is not in the screenings model.
    static ScreeningRow row(const ContentView &view, const QString &id);
    void signIn(ContentView &view, const QString &email = ls::demo::email,
        const QString &password = ls::demo::password);
    QList<QJsonObject> events(const QString &name) const;
    // Writes straight to the store file that makeView's manager uses; every caller seeds before
    // calling makeView.
    DownloadRecord seed(const QString &id, DownloadRecord::State state);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ls::LocalService> m_service;
    std::unique_ptr<RecordedUsage> m_usage;
    std::unique_ptr<CrashReporter> m_crash;
    std::unique_ptr<ScriptedDownloadSession> m_session;
    // Created by the first makeView in a test and reused by later calls, so two views in one test
    // share the same records and tasks.
    std::unique_ptr<DownloadManager> m_manager;
    // Regenerated in init, so a session saved by one test function is never restored in another;
    // within one test it stays the same for every view.
    QString m_keychainService;
    // Every address the view asked to open, in order; nothing is actually opened.
    QList<QUrl> m_browserOpened;
    // Clock for the manager and the view; tests replace it to move time forward.
    std::function<QDateTime()> m_now;
};

// Runs before every test function, so each starts with a new temporary directory, service, usage
// log, crash store, session and keychain service name.
void TestContentView::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    ls::LocalService::Options options;
    options.demo = true;
    m_service = std::make_unique<ls::LocalService>(options);
    // A zero result from start() fails the test here, before any view depends on the service.
    QVERIFY(m_service->start() != 0);

    m_usage = std::make_unique<RecordedUsage>(m_dir->filePath("analytics"));
    CrashReporter::Options crash;
    crash.storageDir = m_dir->filePath("crash");
    m_crash = std::make_unique<CrashReporter>(crash);
    // Registers this reporter as the process-wide current one; cleanup unregisters it before
    // destroying it.
    CrashReporter::setCurrent(m_crash.get());

    m_session = std::make_unique<ScriptedDownloadSession>(m_dir->filePath("packages"));
    // The UUID in Id128 form keeps the name unique per test function.
    m_keychainService = "org.orvane.test." + QUuid::createUuid().toString(QUuid::Id128) + ".session";
    m_browserOpened.clear();
    // Real UTC time unless a test replaces it.
    m_now = [] { return QDateTime::currentDateTimeUtc(); };
}

// The manager is destroyed before the session and the usage recorder it was given pointers to, and
// the crash reporter is unregistered before it is destroyed.
void TestContentView::cleanup()
{
    m_manager.reset();
    m_session.reset();
    CrashReporter::setCurrent(nullptr);
    m_crash.reset();
    m_usage.reset();
    m_service.reset();
}

// Returns a new view wired to the fixture; only the first call in a test creates the manager, so
// later calls ignore changed manager options.
std::unique_ptr<ContentView> TestContentView::makeView(const QDateTime &fixedNow)
{
    // A valid fixedNow pins m_now for the rest of the test, not only for this view.
    if (fixedNow.isValid())
        m_now = [fixedNow] { return fixedNow; };
    DownloadManager::Options managerOptions;
    managerOptions.storePath = m_dir->filePath("downloads.json");
    managerOptions.usage = m_usage->reporter.get();
    // The manager is handed m_now's current function, while the view's clock below reads m_now on
    // every call, so only the view follows a later reassignment of m_now; a clock that captures a
    // variable by reference moves both.
    managerOptions.now = m_now;
    if (!m_manager)
        m_manager = std::make_unique<DownloadManager>(m_session.get(), managerOptions);

    ContentView::Dependencies dependencies;
    // Keys like an app's info dictionary, pointing the API, media and image bases at the local
    // service.
    dependencies.api.bundle = Bundle(
        {{"CFBundleIdentifier", "com.orvane.mac.dev"}, {"OrvaneAPIURL", m_service->apiURL().toString()},
            {"OrvaneMediaBaseURL", m_service->mediaBaseURL().toString()},
            {"OrvaneImageBaseURL", m_service->imageBaseURL().toString()}});
    dependencies.api.keychainService = m_keychainService;
    dependencies.api.usage = m_usage->reporter.get();
    dependencies.usage = m_usage->reporter.get();
    // Goes through this on each call, so reassigning m_now after makeView still changes what the
    // view sees.
    dependencies.now = [this] { return m_now(); };
    // Records the address and reports success, letting a test play the browser itself.
    dependencies.browserOpener = [this](const QUrl &url) {
        m_browserOpened << url;
        return true;
    };
    auto view = std::make_unique<ContentView>(dependencies);
    // Without the manager, download actions would have nothing to create tasks on.
    view->setDownloadManager(m_manager.get());
    return view;
}

// Fills both fields before signIn because canSignIn needs an email and a password.
void TestContentView::signIn(ContentView &view, const QString &email, const QString &password)
{
    view.setEmail(email);
    view.setPassword(password);
    view.signIn();
    // Blocks until the sign-in and the list load it starts have finished, so callers can check the
    // result at once.
    orvane::test::waitFor(view.settled());
}

ScreeningRow TestContentView::row(const ContentView &view, const QString &id)
{
    // indexOf gives a negative index for an id that is not listed.
    const int index = view.screenings()->indexOf(id);
    return index < 0 ? ScreeningRow {} : view.screenings()->rows().at(index);
}

QList<QJsonObject> TestContentView::events(const QString &name) const
{
    return m_usage->events(name);
}

// Loads the stored records, appends one whose id also serves as slug and title suffix, and saves
// the list back, so earlier seeds are kept.
DownloadRecord TestContentView::seed(const QString &id, DownloadRecord::State state)
{
    DownloadRecord record;
    record.rentalId = id;
    record.slug = id;
    record.title = "Film " + id;
    record.state = state;
    QList<DownloadRecord> records = DownloadStore(m_dir->filePath("downloads.json")).load();
    records << record;
    DownloadStore(m_dir->filePath("downloads.json")).save(records);
    return record;
}

// Covers the signed-out start, the sign-in gate, a sign-in that loads the list, and a sign-out
// that falls back to the demo screening alone.
void TestContentView::signInLoadsTheListWithTheDemoLast()
{
    auto view = makeView();
    view->appear();
    orvane::test::waitFor(view->settled());
    QVERIFY(!view->isSignedIn());
    // Both fields are still empty here.
    QVERIFY(!view->canSignIn());
    view->setEmail(ls::demo::email);
    QVERIFY(!view->canSignIn()); // no password yet

    signIn(*view);
    QVERIFY(view->isSignedIn());
    QVERIFY(view->hasLoadedList());
    QVERIFY(!view->isBusy());
    const QStringList ids = view->listedIds();
    QVERIFY2(ids.contains("evt-night-harbour") && ids.contains("evt-salt-roads"), qPrintable(ids.join(',')));
    // The demo screening is sorted after every real one.
    QVERIFY(ids.last().startsWith("demo-"));
    QCOMPARE(ids.count("evt-salt-roads"), 1); // shared by two organizations, listed once
    QCOMPARE(events("Signed In").first().value("provider").toString(), QStringLiteral("email"));
    QCOMPARE(view->api()->email(), std::optional<QString>(ls::demo::email));

    view->signOut("user");
    QVERIFY(!view->isSignedIn());
    // After sign-out only the demo screening stays listed.
    QCOMPARE(view->listedIds(), QStringList {view->api()->demo().id});
    // The email is kept for the next sign-in while the password is cleared.
    QCOMPARE(view->email(), QString(ls::demo::email));
    QVERIFY(view->password().isEmpty());
    QCOMPARE(events("Signed Out").first().value("reason").toString(), QStringLiteral("user"));
}

// Each row gives the password, whether the service is stopped first, the failure reason expected
// in the usage event, and the problem text and icon the view should show.
void TestContentView::signInFailures_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("serviceDown");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("icon");
    QTest::addRow("wrong password") << "nope" << false << "rejected"
                                    << "Invalid email or password"
                                    << "lock.fill";
    QTest::addRow("service unreachable")
        << "x" << true << "offline"
        << "Can't reach Orvane. Check your internet connection and try again."
        << "wifi.slash";
}

void TestContentView::signInFailures()
{
    QFETCH(QString, password);
    QFETCH(bool, serviceDown);
    QFETCH(QString, reason);
    QFETCH(QString, text);
    QFETCH(QString, icon);
    auto view = makeView();
    // With the service stopped, the request cannot connect and the failure is reported as offline.
    if (serviceDown)
        m_service->stop();
    signIn(*view, ls::demo::email, password);
    QVERIFY(!view->isSignedIn());
    QVERIFY(!view->isBusy());
    QVERIFY(view->signInProblem());
    QCOMPARE(view->signInProblem()->text, text);
    QCOMPARE(view->signInProblem()->icon, icon);
    const auto failed = events("Sign In Failed");
    // One attempt must record exactly one failure event.
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().value("reason").toString(), reason);
    QCOMPARE(failed.first().value("provider").toString(), QStringLiteral("email"));
}

void TestContentView::rateLimitPausesSignIn()
{
    QDateTime now = QDateTime::currentDateTimeUtc();
    // The lambda captures now by reference, so assigning to now below moves both the manager's and
    // the view's clock without rebuilding anything.
    m_now = [&now] { return now; };
    auto view = makeView();
    // Six wrong passwords in a row; by the last one the service is expected to refuse with a rate
    // limit rather than a rejection.
    for (int i = 0; i < 6; ++i)
        signIn(*view, ls::demo::email, "wrong");
    QCOMPARE(events("Sign In Failed").last().value("reason").toString(), QStringLiteral("rate_limited"));
    QVERIFY(view->signInRetryAt());
    // A retry time plus a positive remaining pause is what keeps canSignIn false.
    QVERIFY(view->remainingPause() > 0);
    QVERIFY(!view->canSignIn());
    QVERIFY(view->hasSignInBanner());
    QVERIFY(view->signInBanner().text.startsWith("Too many sign-in attempts."));
    QCOMPARE(view->signInBanner().icon, QStringLiteral("hourglass"));
    // The web sign-in is still possible during the pause; the e-mail one is not, until it ends.
    now = *view->signInRetryAt();
    QVERIFY(view->canSignIn());
    // Another banner may remain, but not the hourglass one of the pause.
    QVERIFY(!view->hasSignInBanner() || view->signInBanner().icon != "hourglass");
}

void TestContentView::webSignInEndToEndAndCancelled()
{
    auto view = makeView();
    view->signInWith("google");
    // The opener is called after signInWith returns, so QTRY polls until the address arrives.
    QTRY_COMPARE(m_browserOpened.size(), 1);
    QVERIFY(view->isBusy());
    QVERIFY(view->webSignInPending());
    // Be the browser: follow the service's redirect, then hand its callback over as a launch would.
    QNetworkAccessManager browser;
    QNetworkRequest request(m_browserOpened.first());
    // Manual redirects keep the reply's Location header instead of following it to the app's
    // custom scheme, which a network manager could not open.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(browser.get(request));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    QVERIFY(finished.wait(5000));
    // The header holds the callback address the service built for the app.
    const QUrl callback(QString::fromUtf8(reply->rawHeader("Location")));
    QCOMPARE(callback.scheme(), QStringLiteral("orvane-offline-player"));
    // Handed over as an app launch by address would be.
    view->handleCallback(callback);
    orvane::test::waitFor(view->settled());
    QVERIFY(view->isSignedIn());
    QCOMPARE(events("Signed In").first().value("provider").toString(), QStringLiteral("google"));

    // A second, cancelled one: no banner, a "cancelled" failure.
    view->signOut("user");
    view->signInWith("facebook");
    // Waits for the browser step to be pending before cancelling it.
    QTRY_VERIFY(view->webSignInPending());
    view->cancelWebSignIn();
    orvane::test::waitFor(view->settled());
    QVERIFY(!view->isSignedIn());
    QVERIFY(!view->isBusy());
    // Cancelling shows no problem, though a failure event is still recorded.
    QVERIFY(!view->signInProblem());
    QCOMPARE(events("Sign In Failed").last().value("reason").toString(), QStringLiteral("cancelled"));
    QCOMPARE(events("Sign In Failed").last().value("provider").toString(), QStringLiteral("facebook"));
    // An unsolicited callback afterwards signs nobody in.
    view->handleCallback(callback);
    QVERIFY(!view->isSignedIn());
}

void TestContentView::restoredSessionShowsTheCacheAtOnce()
{
    {
        auto first = makeView();
        signIn(*first);
        QVERIFY(first->events().size() >= 2);
    }
    // Anything the second view shows must come from what the first one saved.
    m_service->stop(); // offline from here on
    auto view = makeView();
    view->appear();
    // Restoring happens asynchronously after appear, so both checks poll.
    QTRY_VERIFY(view->isSignedIn());
    QTRY_VERIFY(view->hasLoadedList());
    QVERIFY(view->events().size() >= 2);
    orvane::test::waitFor(view->settled());
    // Failing to reach the service while restoring shows no error.
    QVERIFY(view->errorMessage() == std::nullopt);
    // The cached list survives the failed refresh.
    QVERIFY(view->events().size() >= 2);
}

void TestContentView::refreshAfterExpirySignsOutWithoutARequest()
{
    auto view = makeView();
    signIn(*view);
    // sessionExpiry is dereferenced, so a signed-in session must have one.
    const QDateTime later = *view->api()->sessionExpiry();
    // Five seconds past the expiry.
    m_now = [later] { return later.addSecs(5); };
    // Only requests made from here on are counted below.
    m_service->clearRequests();
    view->refresh();
    QVERIFY(!view->isSignedIn());
    QCOMPARE(
        view->signInProblem()->text, QStringLiteral("Your session has expired. Sign in again to continue."));
    QCOMPARE(events("Signed Out").last().value("reason").toString(), QStringLiteral("session_expired"));
    orvane::test::waitFor(view->settled());
    // Even after all work settles, the expired session sent nothing.
    QCOMPARE(m_service->requests().size(), 0);
}

// A screening's film is looked up once per loaded list, by slug or else by screening id; a quiet
// refresh reuses the result while an explicit refresh repeats it.
void TestContentView::filmsAreLookedUpOncePerList()
{
    auto view = makeView();
    signIn(*view);
    orvane::test::waitFor(view->settled());
    // Salt Roads (50 h ahead) has no media in its release; its slug lookup finds it.
    const ScreeningRow salt = row(*view, "evt-salt-roads");
    QVERIFY2(salt.mediaURL.toString().contains("sample-ts"), qPrintable(salt.mediaURL.toString()));
    // Paper Moons has neither release media nor a slug record: the lookup by screening id finds it.
    const ScreeningRow moons = row(*view, "evt-paper-moons");
    QVERIFY2(moons.mediaURL.toString().contains("sample-aes"), qPrintable(moons.state.status->text));
    // No lookup is left running after the list settles.
    QVERIFY(view->findingFilm().isEmpty());
    // Night Harbour opens for download only 72 h ahead: never looked up yet.
    QCOMPARE(m_service->requestCount("/events/offline-player/night-harbour"), 0);
    const int lookups = m_service->requestCount("/events/offline-player/salt-roads");
    QCOMPARE(lookups, 1);
    view->refreshQuietly();
    orvane::test::waitFor(view->settled());
    // The quiet refresh made no new slug lookup.
    QCOMPARE(m_service->requestCount("/events/offline-player/salt-roads"), lookups);
    // An explicit refresh looks everything up again.
    view->refresh();
    orvane::test::waitFor(view->settled());
    // The second lookup may go by slug or through the screening's own media path, so either count
    // passes.
    QVERIFY(m_service->requestCount("/events/offline-player/salt-roads") > lookups
        || m_service->requestCount("/events/evt-salt-roads/offline-media") > 0);
}

// Each refused download leaves an error message and creates no session task; one with no quality
// skips the disk check.
void TestContentView::downloadChecks()
{
    auto view = makeView();
    signIn(*view);
    orvane::test::waitFor(view->settled());

    // Not open yet: the opening time, nothing sent to the crash reporter.
    view->handleEventAction("evt-night-harbour", "download");
    QVERIFY(view->errorMessage()->startsWith("Available to download from "));
    QVERIFY(m_session->created.isEmpty());

    // A quality too large for any disk.
    OfflineEventItem salt = *std::find_if(view->events().cbegin(), view->events().cend(),
        [](const OfflineEventItem &e) { return e.id == "evt-salt-roads"; });
    // The third field is a size of half the largest qint64, beyond any disk's free space.
    view->downloadEvent(salt, DownloadQuality {1080, 6e6, std::numeric_limits<qint64>::max() / 2});
    QVERIFY(view->errorMessage()->startsWith("Not enough disk space: this download needs about "));
    QVERIFY(m_session->created.isEmpty());

    // Without a quality there is no disk check: the download starts and the message clears.
    view->handleEventAction("evt-salt-roads", "download");
    QVERIFY(!view->errorMessage());
    orvane::test::waitFor(view->settled());
    QCOMPARE(m_session->created.size(), 1);
    const auto record = m_manager->record("evt-salt-roads");
    QVERIFY(record);
    // The record is stamped with the signed-in viewer's id and the screening's title.
    QCOMPARE(record->userId, std::optional<QString>(ls::demo::userId));
    QCOMPARE(record->title, QStringLiteral("Salt Roads"));

    // No media at all.
    OfflineEventItem bare = salt;
    bare.id = "evt-bare";
    bare.hlsURL.reset();
    view->downloadEvent(bare, std::nullopt);
    QCOMPARE(*view->errorMessage(), QStringLiteral("This screening's film isn't available for download yet"));
}

void TestContentView::downloadWhenAvailableIsHeldUntilTheWindowOpens()
{
    auto view = makeView();
    signIn(*view);
    orvane::test::waitFor(view->settled());
    const OfflineEventItem harbour = *std::find_if(view->events().cbegin(), view->events().cend(),
        [](const OfflineEventItem &e) { return e.id == "evt-night-harbour"; });
    // The opening time is read with the same clock the view uses.
    const auto opens = harbour.downloadOpens(m_now());
    QVERIFY(opens);

    // Not open yet, with its film known: the split button asks for the download when available.
    ScreeningRow card = row(*view, "evt-night-harbour");
    QVERIFY(card.state.showsDownloadButton);
    QCOMPARE(card.state.downloadAction, ScreeningAction::downloadWhenAvailable);
    QCOMPARE(card.downloadTitle, QStringLiteral("Download when available"));
    QVERIFY(card.state.status->text.startsWith("Available to download from "));
    // Qualities only load when the service's sample media have been generated; otherwise quality
    // stays empty and the bit rate checked below is expected to be empty too.
    if (QFileInfo::exists(m_service->mediaDir() + "/assets/sample-fmp4/hls/master.m3u8"))
        QTRY_VERIFY_WITH_TIMEOUT(!view->cardQualities("evt-night-harbour").qualities.isEmpty(), 20000);
    const auto quality = view->cardQualities("evt-night-harbour").quality;

    view->handleEventAction("evt-night-harbour", "downloadWhenAvailable");
    QVERIFY(!view->errorMessage());
    orvane::test::waitFor(view->settled());
    QCOMPARE(m_session->created.size(), 1);
    const DownloadConfiguration &asked = m_session->created.first()->configuration;
    // The task is created now but told not to start before the window opens, and the record keeps
    // the same time.
    QCOMPARE(asked.notBefore, opens);
    QCOMPARE(asked.peakBitRate, quality ? std::optional(quality->peakBitRate) : std::nullopt);
    QCOMPARE(m_manager->record("evt-night-harbour")->notBefore, opens);

    // The card says when, in the viewer's own time, and offers to undo it.
    card = row(*view, "evt-night-harbour");
    QVERIFY(!card.state.showsProgress);
    QCOMPARE(
        card.state.status->text, "Will download on " + DateStyle::shortWeekdayMonthDayTime().format(*opens));
    // The status carries no zone name, being formatted with the local style.
    QVERIFY(!card.state.status->text.contains("Time"));
    QCOMPARE(card.state.buttons.size(), 1);
    QCOMPARE(card.state.buttons.first().action, ScreeningAction::cancel);
    view->handleEventAction("evt-night-harbour", "cancel");
    // Cancelling a held download removes its record entirely, and the card offers the held
    // download again.
    QVERIFY(!m_manager->record("evt-night-harbour"));
    QCOMPARE(row(*view, "evt-night-harbour").state.downloadAction, ScreeningAction::downloadWhenAvailable);

    // Asked for once the window has opened, it is an ordinary download.
    m_now = [opens] { return opens->addSecs(60); };
    view->handleEventAction("evt-night-harbour", "downloadWhenAvailable");
    orvane::test::waitFor(view->settled());
    QCOMPARE(m_session->created.size(), 2);
    QCOMPARE(m_session->created.last()->configuration.notBefore, std::nullopt);
    QVERIFY(!m_manager->record("evt-night-harbour")->notBefore);
}

void TestContentView::freeSpaceLeavesRoomForTheDownloadsUnderWay()
{
    auto view = makeView();
    signIn(*view);
    orvane::test::waitFor(view->settled());
    const auto event = [&](const QString &id) {
        return *std::find_if(view->events().cbegin(), view->events().cend(),
            [&](const OfflineEventItem &e) { return e.id == id; });
    };
    // The disk check is exercised with the home volume's free bytes.
    const qint64 free = QStorageInfo(QDir::homePath()).bytesAvailable();
    QVERIFY(free > 0);
    // Half the free space: it fits alone (with its margin), not beside another half on its way.
    const DownloadQuality half {1080, 6e6, free / 2};

    view->handleEventAction("evt-salt-roads", "download");
    orvane::test::waitFor(view->settled());
    QCOMPARE(m_session->created.size(), 1);
    // Makes the running task count as expecting half the free space, which the check sets aside
    // for downloads under way.
    m_session->created.first()->m_expected = free / 2;
    view->downloadEvent(event("evt-paper-moons"), half);
    QVERIFY2(view->errorMessage() && view->errorMessage()->startsWith("Not enough disk space"),
        qPrintable(view->errorMessage().value_or("no message")));
    // The refused download created no task.
    QCOMPARE(m_session->created.size(), 1);

    // Once that download is gone, the same one fits.
    view->handleEventAction("evt-salt-roads", "cancel");
    view->downloadEvent(event("evt-paper-moons"), half);
    QVERIFY(!view->errorMessage());
    orvane::test::waitFor(view->settled());
    QCOMPARE(m_session->created.size(), 2);
}

void TestContentView::retryDeletesThenStartsAtTheSameQuality()
{
    auto view = makeView();
    signIn(*view);
    orvane::test::waitFor(view->settled());
    // When sample media exist, waits for a quality so the first download is made at one.
    if (QFileInfo::exists(m_service->mediaDir() + "/assets/sample-ts/hls/master.m3u8"))
        QTRY_VERIFY_WITH_TIMEOUT(view->cardQualities("evt-salt-roads").quality, 20000);
    view->handleEventAction("evt-salt-roads", "download");
    orvane::test::waitFor(view->settled());
    ScriptedTask *first = m_session->created.first();
    // Ends the first task with an error, which marks the record Failed.
    Q_EMIT m_session->didComplete(first, DownloadTaskError {"NSURLErrorDomain", -1009, "offline"});
    QCOMPARE(m_manager->record("evt-salt-roads")->state, DownloadRecord::State::Failed);
    QCOMPARE(row(*view, "evt-salt-roads").state.status->text, QStringLiteral("Download failed"));

    // Retry names no quality: the download is made again at the one it was made at, which lets it
    // go on in what had arrived.
    view->handleEventAction("evt-salt-roads", "retry");
    orvane::test::waitFor(view->settled());
    QCOMPARE(m_session->created.size(), 2);
    // The new task repeats the first one's bit rate and height.
    QCOMPARE(m_session->created.last()->configuration.peakBitRate, first->configuration.peakBitRate);
    QCOMPARE(m_session->created.last()->configuration.height, first->configuration.height);
    QCOMPARE(m_manager->record("evt-salt-roads")->state, DownloadRecord::State::Downloading);
}

// Each refusal leaves the player untouched and asks for no window; only a complete, present
// package within its viewing window opens the player.
void TestContentView::playOfflineConditions()
{
    auto view = makeView();
    PlayerController player(MediaPlayer::Options {}, m_usage->reporter.get());
    view->setPlayerController(&player);
    QSignalSpy opened(view.get(), &ContentView::openWindowRequested);

    DownloadRecord record;
    record.rentalId = "evt-x";
    record.title = "X";
    record.state = DownloadRecord::State::Downloaded;
    record.moviePath = m_dir->filePath("packages/missing.pkg");
    view->playOffline(record); // package gone
    // The final successful call accepts this directory as the package, so the next two refusals
    // come only from the reason named beside each.
    record.moviePath = m_dir->filePath("packages");
    record.rentalEnd = m_now().addSecs(-60);
    view->playOffline(record); // viewing right over
    record.rentalEnd.reset();
    record.state = DownloadRecord::State::Downloading;
    view->playOffline(record); // not complete
    // None of the three refused calls asked for a window or loaded a title.
    QCOMPARE(opened.count(), 0);
    QVERIFY(!player.title());

    record.state = DownloadRecord::State::Downloaded;
    view->playOffline(record);
    QCOMPARE(opened.count(), 1);
    // The window requested is named "player".
    QCOMPARE(opened.first().first().toString(), QStringLiteral("player"));
    QCOMPARE(player.title(), std::optional<QString>("X"));
    // Stops playback before the player goes out of scope.
    player.stop();
}

void TestContentView::deleteNeedsConfirmation()
{
    seed("evt-gone", DownloadRecord::State::Failed);
    auto view = makeView();
    // The first delete only asks, naming the film in curly quotes.
    view->handleRecordAction("evt-gone", "delete");
    QCOMPARE(view->pendingDeleteTitle(), QStringLiteral("Delete \u201CFilm evt-gone\u201D?"));
    view->dismissDelete();
    // Dismissing keeps the record.
    QVERIFY(m_manager->record("evt-gone"));
    view->handleRecordAction("evt-gone", "delete");
    view->confirmDelete();
    QVERIFY(!m_manager->record("evt-gone"));
    // Confirming removes the record and clears the pending question.
    QVERIFY(view->pendingDeleteTitle().isEmpty());
}

// Downloads that are not in the loaded list are shown apart, but only the viewer's own and those
// with no owner.
void TestContentView::otherDownloadsBelongToTheViewer()
{
    DownloadRecord mine = seed("evt-old-mine", DownloadRecord::State::Downloaded);
    seed("evt-anyone", DownloadRecord::State::Failed);
    {
        QList<DownloadRecord> records = DownloadStore(m_dir->filePath("downloads.json")).load();
        // The first record gets the demo viewer as owner; the second keeps none.
        records[0].userId = QString(ls::demo::userId);
        DownloadRecord theirs = records[1];
        theirs.rentalId = "evt-theirs";
        // A copy owned by a second user, which must be hidden.
        theirs.userId = QString(ls::demo::secondUserId);
        records << theirs;
        DownloadRecord listed = records[1];
        // A copy for a listed screening, which belongs on the main list instead.
        listed.rentalId = "evt-salt-roads";
        records << listed;
        DownloadStore(m_dir->filePath("downloads.json")).save(records);
    }
    auto view = makeView();
    signIn(*view);
    orvane::test::waitFor(view->settled());
    // Stored order is kept, and neither the other user's record nor the listed one appears.
    QCOMPARE(view->otherDownloadIds(), (QStringList {"evt-old-mine", "evt-anyone"}));
    QCOMPARE(view->otherDownloadsModel()->rows().at(1).state.subtitle, QStringLiteral("Download failed"));
}

void TestContentView::qualitiesLoadOncePerAddress()
{
    if (!QFileInfo::exists(m_service->mediaDir() + "/assets/sample-ts/hls/master.m3u8"))
        QSKIP("the local service's media have not been generated in this build tree");
    auto view = makeView();
    // Cleared before sign-in so the count includes the automatic load.
    m_service->clearRequests();
    signIn(*view);
    orvane::test::waitFor(view->settled());
    // Loaded once, by itself, when the card came to show its download button.
    QCOMPARE(m_service->requestCount("/media/sample-ts/hls/master.m3u8"), 1);
    const auto qualities = view->cardQualities("evt-salt-roads");
    QVERIFY(!qualities.qualities.isEmpty());
    // The first quality is selected by default.
    QCOMPARE(qualities.quality, std::optional(qualities.qualities.first()));
    // Asked again for the same address: no new request.
    view->loadQualities("evt-salt-roads");
    orvane::test::waitFor(view->settled());
    QCOMPARE(m_service->requestCount("/media/sample-ts/hls/master.m3u8"), 1);

    if (qualities.qualities.size() > 1) {
        // Choosing the second quality renames the download button after it.
        view->selectQuality("evt-salt-roads", 1);
        QCOMPARE(row(*view, "evt-salt-roads").downloadTitle, "Download " + qualities.qualities.at(1).label());
        QCOMPARE(row(*view, "evt-salt-roads").selectedQuality, 1);
    }
}

void TestContentView::oneDownloadChangesOneRow()
{
    auto view = makeView();
    signIn(*view);
    orvane::test::waitFor(view->settled());
    view->handleEventAction("evt-salt-roads", "download");
    orvane::test::waitFor(view->settled());
    // The row's index, to check the change notifications against.
    const int salt = view->screenings()->indexOf("evt-salt-roads");

    QSignalSpy changed(view->screenings(), &QAbstractItemModel::dataChanged);
    QSignalSpy reset(view->screenings(), &QAbstractItemModel::modelReset);
    // Half done moves the progress shown on one card.
    m_session->created.first()->setFraction(0.5);
    // A single dataChanged covering only that row, and no model reset.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().at(0).toModelIndex().row(), salt);
    QCOMPARE(changed.first().at(1).toModelIndex().row(), salt);
    QCOMPARE(reset.count(), 0);
    QCOMPARE(row(*view, "evt-salt-roads").state.progressText, QStringLiteral("Downloading 50%"));
    // Nothing moved, nothing changes.
    m_session->created.first()->setFraction(0.5);
    QCOMPARE(changed.count(), 1);
}

void TestContentView::qualitiesLoadWhenTheButtonAppears()
{
    if (!QFileInfo::exists(m_service->mediaDir() + "/assets/sample-ts/hls/master.m3u8"))
        QSKIP("the local service's media have not been generated in this build tree");
    // A failed download is on the card at first: no button, so no qualities.
    DownloadRecord failed = seed("evt-salt-roads", DownloadRecord::State::Failed);
    auto view = makeView();
    signIn(*view);
    orvane::test::waitFor(view->settled());
    QVERIFY(!row(*view, "evt-salt-roads").state.showsDownloadButton);
    QVERIFY(view->cardQualities("evt-salt-roads").qualities.isEmpty());

    // Deleted: the card turns to show its button and gets its qualities, with no view asking.
    view->handleEventAction("evt-salt-roads", "delete");
    view->confirmDelete();
    QVERIFY(row(*view, "evt-salt-roads").state.showsDownloadButton);
    QTRY_VERIFY_WITH_TIMEOUT(!view->cardQualities("evt-salt-roads").qualities.isEmpty(), 20000);
    QVERIFY(!row(*view, "evt-salt-roads").qualityItems.isEmpty());
    // The first quality is selected once they arrive.
    QCOMPARE(row(*view, "evt-salt-roads").selectedQuality, 0);
}

void TestContentView::staleTasksDropTheirResults()
{
    auto view = makeView();
    signIn(*view);
    orvane::test::waitFor(view->settled());

    // A refresh still on its way when the viewer signs out.
    m_service->addFault(
        ls::Fault {.path = "/auth/me", .times = 1, .latency = std::chrono::milliseconds(800)});
    view->refresh();
    QVERIFY(view->isBusy());
    view->signOut("user");
    // Signing out ends the busy state at once, without waiting for the refresh.
    QVERIFY(!view->isBusy());
    orvane::test::waitFor(view->settled());
    QVERIFY(!view->hasLoadedList());
    // The late refresh reply brings no list back.
    QVERIFY(view->events().isEmpty());

    // A new sign-in while an old refresh is still out: the old one neither ends the new busy
    // state nor shows a list before the new session has fetched its own.
    m_service->addFault(
        ls::Fault {.path = "/auth/me", .times = 1, .latency = std::chrono::milliseconds(800)});
    signIn(*view);
    orvane::test::waitFor(view->settled());
    // A slower refresh is left running across a sign-out, and the next login is delayed past it,
    // so the stale refresh reply arrives during the new sign-in.
    m_service->addFault(
        ls::Fault {.path = "/auth/me", .times = 1, .latency = std::chrono::milliseconds(600)});
    view->refresh();
    view->signOut("user");
    m_service->addFault(
        ls::Fault {.path = "/auth/login", .times = 1, .latency = std::chrono::milliseconds(1500)});
    QStringList wrong;
    // The connections below are dropped when guard is destroyed, which happens before the view
    // because guard is declared later.
    QObject guard;
    connect(view.get(), &ContentView::busyChanged, &guard, [&] {
        // A busy state ending while still signed out would mean the stale refresh ended the new
        // sign-in's work.
        if (!view->isBusy() && !view->isSignedIn())
            wrong << "busy ended before the sign-in did";
    });
    connect(view.get(), &ContentView::listChanged, &guard, [&] {
        if (view->hasLoadedList() && !view->isSignedIn())
            wrong << "a list shown while signed out";
    });
    view->setEmail(ls::demo::email);
    view->setPassword(ls::demo::password);
    view->signIn();
    orvane::test::waitFor(view->settled());
    // Lists every check that failed during the sign-in.
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join("; ")));
    QVERIFY(view->isSignedIn());
    QVERIFY(view->hasLoadedList());
    QVERIFY(view->events().size() >= 2);
}

void TestContentView::offlineRefreshSaysSo()
{
    auto view = makeView();
    signIn(*view);
    orvane::test::waitFor(view->settled());
    const qsizetype listed = view->events().size();
    // Stops the service after a successful load, so the refresh below cannot reach it.
    m_service->stop();
    view->refresh();
    orvane::test::waitFor(view->settled());
    QCOMPARE(view->errorMessage(),
        std::optional<QString>(QStringLiteral("You're offline \u2014 showing saved screenings")));
    // The saved screenings stay listed, and the view is not left busy.
    QCOMPARE(view->events().size(), listed);
    QVERIFY(view->hasLoadedList());
    QVERIFY(!view->isBusy());
}

void TestContentView::endedViewingWindowOffersNothing()
{
    auto view = makeView();
    signIn(*view);
    orvane::test::waitFor(view->settled());
    // The Last Orchard started 25 hours ago: its viewing window is over.
    const ScreeningRow orchard = row(*view, "evt-last-orchard");
    QVERIFY(orchard.state.status);
    QCOMPARE(orchard.state.status->text, QStringLiteral("Viewing window ended"));
    QVERIFY(!orchard.state.showsDownloadButton);
    QVERIFY(orchard.state.buttons.isEmpty());
    view->handleEventAction("evt-last-orchard", "download");
    // Both actions are refused, creating no task and giving the same message as the status.
    view->handleEventAction("evt-last-orchard", "retry");
    orvane::test::waitFor(view->settled());
    QVERIFY(m_session->created.isEmpty());
    QCOMPARE(view->errorMessage(), std::optional<QString>(QStringLiteral("Viewing window ended")));
}

void TestContentView::demoBannerComesFromTheServiceImageHost()
{
    auto view = makeView();
    signIn(*view);
    orvane::test::waitFor(view->settled());
    // The demo screening is the last row.
    const ScreeningRow demo = view->screenings()->rows().last();
    QVERIFY(demo.id.startsWith("demo-"));
    QVERIFY2(demo.bannerURL.toString().startsWith(m_service->imageBaseURL().toString()),
        qPrintable(demo.bannerURL.toString()));
}

// Creates the application Qt Test needs and runs each private slot as a test function, fetching
// data rows from the matching _data slot and calling init before and cleanup after each.
QTEST_MAIN(TestContentView)
#include "tst_contentview.moc"
