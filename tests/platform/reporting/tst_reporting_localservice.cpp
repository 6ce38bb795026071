// The three outside components against the local service's collectors: what the app sends is
// read back exactly as the service received it.
#include "AnalyticsClient.h"
#include "CrashReporter.h"
#include "LocalService.h"
#include "Updater.h"

#include <QDir>
#include <QJsonArray>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using orvane::AnalyticsClient;
using orvane::CrashReporter;
using orvane::DiagnosticLevel;
using orvane::UpdateCheckResult;
using orvane::Updater;
using orvane::localservice::LocalService;
using std::chrono::milliseconds;

namespace {

// The write key the service is configured with in init; analyticsBatchArrives checks that the
// upload carries it back unchanged.
constexpr auto writeKey = "wk-local-test";

// Takes each message's "event" value and falls back to its "type", so track messages show their
// event name and identify messages show "identify" in one ordered list.
QStringList names(const QJsonArray &messages)
{
    QStringList out;
    for (const QJsonValue &message : messages)
        out << message.toObject().value("event").toString(message.toObject().value("type").toString());
    return out;
}

// Collects each message's messageId in order; serverErrorsLoseNothing turns these into a set to
// prove that no message was delivered twice.
QStringList messageIds(const QJsonArray &messages)
{
    QStringList out;
    for (const QJsonValue &message : messages)
        out << message.toObject().value("messageId").toString();
    return out;
}

// The JSON of an envelope's first item, or an empty object when it has none, so later lookups fail
// as comparisons rather than as crashes.
QJsonObject eventOf(const orvane::localservice::ErrorEnvelope &envelope)
{
    return envelope.items.isEmpty() ? QJsonObject() : envelope.items.first().json();
}

// Runs the helper executable named by ORVANE_CRASH_HELPER with this process's environment plus the
// extra variables, and returns true only if it ends by crashing within 30 seconds.
bool runHelper(const QStringList &arguments, const QProcessEnvironment &extra)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Extra values replace inherited ones of the same name, which points the child at this test's
    // temporary directory and service.
    for (const QString &key : extra.keys())
        environment.insert(key, extra.value(key));
    child.setProcessEnvironment(environment);
    child.start(qEnvironmentVariable("ORVANE_CRASH_HELPER"), arguments);
    // A normal exit, a timeout or a failure to start all count as false, because both helper modes
    // must end in a crash.
    return child.waitForFinished(30000) && child.exitStatus() == QProcess::CrashExit;
}

} // namespace

// init builds a fresh LocalService for every test function, so uploads, envelopes, faults and
// request counts never carry over from one test to the next.
class TestReportingLocalService : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void analyticsBatchArrives();
    void serverErrorsLoseNothing();
    void eventsOfAKilledRunAreSentByTheNext();
    void capturedEventsArriveAsEnvelopes();
    void crashReportArrivesAtTheNextStart();
    void updateFeed_data();
    void updateFeed();

private:
    AnalyticsClient::Configuration analyticsIn(const QString &dir) const;
    CrashReporter::Options crashIn(const QString &dir) const;

    // Created in init and destroyed in cleanup; analyticsIn and crashIn read its endpoints, so
    // they only work between those two calls.
    std::unique_ptr<LocalService> m_service;
};

void TestReportingLocalService::init()
{
    LocalService::Options options;
    options.analyticsWriteKey = QString::fromLatin1(writeKey);
    options.errorProjectId = "42";
    options.errorPublicKey = "pk-local-test";
    m_service = std::make_unique<LocalService>(options);
    // A zero result from start fails the test before any client is built.
    QVERIFY(m_service->start() != 0);
}

void TestReportingLocalService::cleanup()
{
    // Destroying the service after each test means the next init starts with empty logs and no
    // leftover faults.
    m_service.reset();
}

AnalyticsClient::Configuration TestReportingLocalService::analyticsIn(const QString &dir) const
{
    AnalyticsClient::Configuration configuration {
        QString::fromLatin1(writeKey), m_service->analyticsEndpoint(), dir, "Orvane Test", "3.0", "30", true};
    // A short retry base keeps the retries in serverErrorsLoseNothing within its timeouts; with 50
    // ms, the second failure reports a 100 ms delay.
    configuration.retryBase = milliseconds(50);
    return configuration;
}

CrashReporter::Options TestReportingLocalService::crashIn(const QString &dir) const
{
    // The release string set here is the one capturedEventsArriveAsEnvelopes expects to find in
    // every event.
    CrashReporter::Options options {
        QUrl(m_service->errorReporterDSN()), "production", "com.orvane.mac@3.0+30", dir, "Orvane Test"};
    options.retryBase = milliseconds(50);
    return options;
}

void TestReportingLocalService::analyticsBatchArrives()
{
    QTemporaryDir dir;
    AnalyticsClient client(analyticsIn(dir.path()));
    // The spy exists before any track call, so an upload that finishes early is still counted.
    QSignalSpy uploaded(&client, &AnalyticsClient::uploaded);
    client.track("Signed In", {{"provider", "email"}});
    client.identify("user-9", {{"email", "viewer@orvane.test"}});
    client.track("Download Started", {{"screening_id", "evt-1"}, {"quality", "1080p"}, {"is_demo", false}});
    // flush forces the upload. The test then waits for the uploaded signal and for the queue to be
    // empty both in memory and as files under dir/queue.
    client.flush();
    QVERIFY(uploaded.wait(10000));
    QTRY_VERIFY(client.pendingMessages().isEmpty());
    QVERIFY(QDir(dir.path() + "/queue").entryList(QDir::Files).isEmpty());

    const auto uploads = m_service->analyticsUploads();
    // All five messages, including the two lifecycle events the client adds itself, travel in a
    // single request to the batch path.
    QCOMPARE(uploads.size(), 1);
    QCOMPARE(uploads.first().path, QStringLiteral("/analytics/v1/batch"));
    QCOMPARE(uploads.first().writeKey, QString::fromLatin1(writeKey));
    QVERIFY(
        QDateTime::fromString(uploads.first().body.value("sentAt").toString(), Qt::ISODateWithMs).isValid());

    const QJsonArray messages = m_service->analyticsMessages();
    // The lifecycle events come first because the client emits them on construction, before the
    // test makes its own calls.
    QCOMPARE(names(messages),
        (QStringList {AnalyticsClient::applicationInstalled, AnalyticsClient::applicationOpened, "Signed In",
            "identify", "Download Started"}));
    const QJsonObject installed = messages.at(0).toObject();
    QCOMPARE(installed.value("type").toString(), QStringLiteral("track"));
    QCOMPARE(installed.value("properties").toObject().value("version").toString(), QStringLiteral("3.0"));
    QCOMPARE(installed.value("properties").toObject().value("build").toString(), QStringLiteral("30"));
    const QJsonObject identify = messages.at(3).toObject();
    QCOMPARE(identify.value("userId").toString(), QStringLiteral("user-9"));
    QCOMPARE(
        identify.value("traits").toObject().value("email").toString(), QStringLiteral("viewer@orvane.test"));
    // A track after identify carries the new userId and still keeps the client's anonymousId.
    const QJsonObject started = messages.at(4).toObject();
    QCOMPARE(started.value("userId").toString(), QStringLiteral("user-9"));
    QCOMPARE(started.value("anonymousId").toString(), client.anonymousId());
    QCOMPARE(started.value("properties").toObject(),
        (QJsonObject {{"screening_id", "evt-1"}, {"quality", "1080p"}, {"is_demo", false}}));
    QCOMPARE(started.value("context").toObject().value("app").toObject().value("name").toString(),
        QStringLiteral("Orvane Test"));
}

void TestReportingLocalService::serverErrorsLoseNothing()
{
    QTemporaryDir dir;
    auto configuration = analyticsIn(dir.path());
    // With lifecycle events off, the five tracks are the only messages, so flushAt 2 splits them
    // into batches of at most two.
    configuration.trackApplicationLifecycleEvents = false;
    configuration.flushAt = 2;
    orvane::localservice::Fault fault;
    fault.path = "/analytics/*";
    fault.status = 503;
    fault.times = 2;
    // The first two requests to any path under /analytics/ get 503, and later ones succeed.
    m_service->addFault(fault);

    AnalyticsClient client(configuration);
    QSignalSpy failed(&client, &AnalyticsClient::uploadFailed);
    QSignalSpy uploaded(&client, &AnalyticsClient::uploaded);
    for (int i = 0; i < 5; ++i)
        client.track("Playback Started", {{"index", i}});
    QTRY_VERIFY_WITH_TIMEOUT(client.pendingMessages().isEmpty(), 20000);
    QCOMPARE(failed.size(), 2);
    QCOMPARE(failed.at(0).at(0).toInt(), 503);
    // Each failure signal carries the status and then the delay; the second delay is 100 ms, twice
    // the 50 ms retryBase from analyticsIn.
    QCOMPARE(failed.at(1).at(1).value<milliseconds>(), milliseconds(100));

    // Every message once, in order: a failed batch is sent again, never twice after success.
    const QJsonArray messages = m_service->analyticsMessages();
    QCOMPARE(messages.size(), 5);
    const QStringList ids = messageIds(messages);
    QCOMPARE(QSet<QString>(ids.begin(), ids.end()).size(), 5);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(messages.at(i).toObject().value("properties").toObject().value("index").toInt(), i);
    // No batch is larger than flushAt, including the ones that were resent.
    for (const auto &upload : m_service->analyticsUploads())
        QVERIFY(upload.messages().size() <= 2);
}

void TestReportingLocalService::eventsOfAKilledRunAreSentByTheNext()
{
    QTemporaryDir dir;
    QProcessEnvironment extra;
    extra.insert("ORVANE_ANALYTICS_DIR", dir.path());
    extra.insert("ORVANE_ANALYTICS_ENDPOINT", m_service->analyticsEndpoint().toString());
    // The helper tracks four events and is then killed. The check below shows that none of them
    // reached the service, so they exist only in the queue under dir.
    QVERIFY(runHelper({"track-then-kill", "4"}, extra));
    QVERIFY(m_service->analyticsMessages().isEmpty());

    // Using the helper's directory lets the new client find that queue and send it at once.
    AnalyticsClient next(analyticsIn(dir.path()));
    // What the killed run queued goes out without waiting for new events.
    QTRY_VERIFY_WITH_TIMEOUT(next.pendingMessages().isEmpty(), 10000);
    const QJsonArray messages = m_service->analyticsMessages();
    // The helper's messages keep their order ahead of this run's. This run records
    // applicationUpdated rather than Installed because the directory holds the helper's earlier
    // version.
    QCOMPARE(names(messages),
        (QStringList {AnalyticsClient::applicationInstalled, AnalyticsClient::applicationOpened, "identify",
            "Helper Event", "Helper Event", "Helper Event", "Helper Event",
            // this run: the helper was 1.0 (7), this is 3.0 (30)
            AnalyticsClient::applicationUpdated, AnalyticsClient::applicationOpened}));
    // Index 6 is the last Helper Event, which still carries the user the helper identified.
    QCOMPARE(messages.at(6).toObject().value("userId").toString(), QStringLiteral("user-7"));
    // Index 7 is applicationUpdated, and its previous_version is the helper's 1.0.
    QCOMPARE(messages.at(7).toObject().value("properties").toObject().value("previous_version").toString(),
        QStringLiteral("1.0"));
}

void TestReportingLocalService::capturedEventsArriveAsEnvelopes()
{
    QTemporaryDir dir;
    CrashReporter reporter(crashIn(dir.path()));
    QSignalSpy sent(&reporter, &CrashReporter::eventSent);
    reporter.start();
    reporter.setUser({QString("user-9"), QString("viewer@orvane.test")});
    // The jwt value in this url's query must reach the service as [Filtered].
    reporter.addBreadcrumb(
        DiagnosticLevel::Info, "film", "moved", {{"id", "evt-1"}, {"url", "http://h/x?jwt=abc"}});
    const QString messageId = reporter.captureMessage("Download stuck at 0%", DiagnosticLevel::Warning,
        {{"download", {{"id", "evt-1"}, {"seconds", 120}}}});
    const QString errorId = reporter.captureError("APIError", "Sign-in refused for password=hunter2");
    // One eventSent for the message and one for the error.
    QTRY_COMPARE_WITH_TIMEOUT(sent.size(), 2, 10000);
    QVERIFY(reporter.pendingEvents().isEmpty());

    const auto envelopes = m_service->errorEnvelopes();
    // One envelope per captured event, in capture order, all sent to project 42 as set in init.
    QCOMPARE(envelopes.size(), 2);
    QCOMPARE(envelopes.at(0).projectId, QStringLiteral("42"));
    QCOMPARE(envelopes.at(0).header.value("event_id").toString(), messageId);
    QCOMPARE(envelopes.at(0).items.first().header.value("type").toString(), QStringLiteral("event"));

    const QJsonObject message = eventOf(envelopes.at(0));
    QCOMPARE(message.value("event_id").toString(), messageId);
    QCOMPARE(message.value("level").toString(), QStringLiteral("warning"));
    QCOMPARE(message.value("environment").toString(), QStringLiteral("production"));
    QCOMPARE(message.value("release").toString(), QStringLiteral("com.orvane.mac@3.0+30"));
    QCOMPARE(message.value("message").toObject().value("formatted").toString(),
        QStringLiteral("Download stuck at 0%"));
    QCOMPARE(
        message.value("user").toObject().value("email").toString(), QStringLiteral("viewer@orvane.test"));
    QCOMPARE(message.value("contexts").toObject().value("download").toObject().value("seconds").toInt(), 120);
    const QJsonObject crumb
        = message.value("breadcrumbs").toObject().value("values").toArray().first().toObject();
    QCOMPARE(crumb.value("category").toString(), QStringLiteral("film"));
    QCOMPARE(
        crumb.value("data").toObject().value("url").toString(), QStringLiteral("http://h/x?jwt=[Filtered]"));

    const QJsonObject error = eventOf(envelopes.at(1));
    QCOMPARE(error.value("event_id").toString(), errorId);
    const QJsonObject exception
        = error.value("exception").toObject().value("values").toArray().first().toObject();
    QCOMPARE(exception.value("type").toString(), QStringLiteral("APIError"));
    // The password value inside the exception text is filtered just as the url query was.
    QCOMPARE(exception.value("value").toString(), QStringLiteral("Sign-in refused for password=[Filtered]"));
}

void TestReportingLocalService::crashReportArrivesAtTheNextStart()
{
    QTemporaryDir dir;
    QProcessEnvironment extra;
    extra.insert("ORVANE_CRASH_DIR", dir.path());
    // The segv helper writes its report into dir and sends nothing during the crashing run.
    QVERIFY(runHelper({"segv"}, extra));
    QVERIFY(m_service->errorEnvelopes().isEmpty());

    // A reporter on the same directory finds the stored report, and start sends it.
    CrashReporter next(crashIn(dir.path()));
    QSignalSpy sent(&next, &CrashReporter::eventSent);
    next.start();
    QVERIFY(sent.wait(10000));
    const auto envelopes = m_service->errorEnvelopes();
    QCOMPARE(envelopes.size(), 1);
    const QJsonObject event = eventOf(envelopes.first());
    QCOMPARE(event.value("level").toString(), QStringLiteral("fatal"));
    // Release 9.9.9, the user and the two breadcrumbs come from the crashed run's report, not from
    // this reporter's options.
    QCOMPARE(event.value("release").toString(), QStringLiteral("9.9.9"));
    const QJsonObject exception
        = event.value("exception").toObject().value("values").toArray().first().toObject();
    QCOMPARE(exception.value("type").toString(), QStringLiteral("SIGSEGV"));
    const QJsonArray frames = exception.value("stacktrace").toObject().value("frames").toArray();
    // The crashing function is the last frame in the stack trace.
    QCOMPARE(frames.last().toObject().value("function").toString(),
        QStringLiteral("crashhelper::crashHere(char const*)"));
    QCOMPARE(event.value("user").toObject().value("id").toString(), QStringLiteral("user-7"));
    QCOMPARE(event.value("breadcrumbs").toObject().value("values").toArray().size(), 2);
    QVERIFY(!envelopes.first().items.first().payload.contains("abcdef0123456789"));
    QVERIFY(next.pendingEvents().isEmpty());
}

void TestReportingLocalService::updateFeed_data()
{
    QTest::addColumn<QString>("feedVersion"); // "garbage": a document that is not a feed; "500": an error
    QTest::addColumn<int>("outcome");
    // The installed version is 3.0 build 30 (see the Updater below), so only a strictly newer feed
    // version gives UpdateAvailable.
    QTest::addRow("newer") << "3.1" << int(UpdateCheckResult::Outcome::UpdateAvailable);
    QTest::addRow("same") << "3.0" << int(UpdateCheckResult::Outcome::UpToDate);
    QTest::addRow("older") << "2.9" << int(UpdateCheckResult::Outcome::UpToDate);
    QTest::addRow("malformed") << "garbage" << int(UpdateCheckResult::Outcome::Failed);
    QTest::addRow("server error") << "500" << int(UpdateCheckResult::Outcome::Failed);
}

void TestReportingLocalService::updateFeed()
{
    QFETCH(QString, feedVersion);
    QFETCH(int, outcome);
    if (feedVersion == "garbage") {
        // The XML is cut off with its tags unclosed, so the feed cannot be parsed.
        m_service->setAppcastXml("<rss version=\"2.0\"><channel><item><title>3.1");
    } else if (feedVersion == "500") {
        orvane::localservice::Fault fault;
        fault.path = "/appcast.xml";
        fault.status = 500;
        m_service->addFault(fault);
    } else {
        orvane::localservice::AppcastRelease release;
        release.shortVersion = feedVersion;
        // Build numbers follow the version: 3.0 gives 30, 3.1 gives 31, and anything else gives
        // 29.
        release.build = feedVersion == "3.0" ? "30" : feedVersion == "3.1" ? "31" : "29";
        release.notesHtml = "<ul><li>Sharper subtitles</li></ul>";
        m_service->setAppcast({release});
    }

    Updater updater({m_service->appcastURL(), "3.0", "30", "Orvane"});
    QSignalSpy finished(&updater, &Updater::checkFinished);
    updater.start();
    updater.checkForUpdates();
    QVERIFY(finished.wait(10000));
    const auto result = finished.first().at(0).value<UpdateCheckResult>();
    QCOMPARE(int(result.outcome), outcome);
    if (result.item) {
        QCOMPARE(result.item->displayVersion(), QStringLiteral("3.1"));
        // The notes HTML list item arrives as a bullet line of plain text.
        QCOMPARE(result.item->notes, QStringLiteral("• Sharper subtitles"));
        QCOMPARE(result.item->downloadPage(), QUrl(m_service->baseURL() + "/download"));
    }
    // The service logs a request once it has sent the answer, which may be after the client read it.
    QTRY_COMPARE(m_service->requestCount("/appcast.xml"), 1);
}

QTEST_GUILESS_MAIN(TestReportingLocalService)
#include "tst_reporting_localservice.moc"
