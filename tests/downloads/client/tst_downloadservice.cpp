/*
 * Runs a download service process and its client session from start to end against a local media
 * host, which can throttle, delay, refuse or drop requests. initTestCase starts the media host
 * once. Each test gets a fresh identifier in init, and cleanup kills that identifier's service and
 * removes its data folder, so the media host is the only thing tests share. Reports records the
 * session's signals in order, and storedState reads the service's task table straight from disk,
 * so tests can see state without asking the service. Tests kill the service with SIGKILL, write
 * task tables by hand and send raw bytes to its socket, then check the finished package against
 * what was served. The last two tests call capText and LineReader directly.
 */
#include "DownloadProtocol.h"
#include "DownloadServiceSession.h"
#include "FetchTestSupport.h"
#include "PackageManifest.h"
#include "ServiceProcess.h"
#include "TaskWait.h"

#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QUuid>

#include <csignal>

using namespace orvane::downloads;
using orvane::DownloadConfiguration;
using orvane::DownloadTask;
using orvane::localservice::Fault;
using orvane::localservice::LocalService;

namespace {

// Blocks on the session's asynchronous task list, so a test can read the list inline.
QList<DownloadTask *> allTasksOf(DownloadServiceSession &session)
{
    return orvane::test::waitFor(session.allTasks());
}

using orvane::test::servicePid;

// Signal 0 sends nothing and only checks that the process exists and can be signalled. A pid of
// zero or less counts as dead, because kill() with 0 or -1 would target a process group or every
// process instead of the service.
bool alive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// SIGKILL gives the service no chance to tidy up, which stands in for a crash. If no live service
// is found, nothing is sent and the wait passes at once.
void killService(const QString &identifier)
{
    const qint64 pid = servicePid(identifier);
    if (alive(pid))
        ::kill(pid_t(pid), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(!alive(pid), 5000);
}

// The state a task has in the service's own table on disk, -1 when it is not there.
int storedState(const QString &identifier, const QString &description)
{
    // Reads the file itself rather than asking the service, so this is what was written to disk. A
    // table that cannot be opened also gives -1, and the first entry with a matching description
    // wins.
    QFile table(ServicePaths::taskTablePath(identifier));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    // Bytes that are not JSON give an empty document, hence an empty array and a result of -1.
    const QJsonArray tasks = QJsonDocument::fromJson(table.readAll()).object().value("tasks").toArray();
    for (const QJsonValue &t : tasks) {
        const QJsonObject info = t.toObject().value("info").toObject();
        if (info.value("description").toString() == description)
            return info.value("state").toInt();
    }
    return -1;
}

// What the session reported, in order.
struct Reports
{
    // The session is the context object of every connection, so the lambdas are disconnected when
    // the session is destroyed.
    explicit Reports(DownloadServiceSession &session)
    {
        QObject::connect(&session, &orvane::BackgroundDownloadSession::willDownloadTo, &session,
            [this](DownloadTask *, const QString &path) {
                events << "location";
                location = path;
            });
        // Keeps only the latest pair and adds nothing to events, so event comparisons list only
        // location, finishedTo and complete.
        QObject::connect(&session, &orvane::BackgroundDownloadSession::didLoadTimeRanges, &session,
            [this](DownloadTask *, double loaded, double expected) {
                loadedSeconds = loaded;
                expectedSeconds = expected;
            });
        QObject::connect(&session, &orvane::BackgroundDownloadSession::didFinishDownloadingTo, &session,
            [this](DownloadTask *, const QString &path) {
                events << "finishedTo";
                finishedTo = path;
            });
        // Fires for success and for failure alike. error keeps only the last report, while
        // completed gathers descriptions so a test can wait for one task among several.
        QObject::connect(&session, &orvane::BackgroundDownloadSession::didComplete, &session,
            [this](DownloadTask *task, const std::optional<orvane::DownloadTaskError> &e) {
                events << "complete";
                completed << task->taskDescription();
                error = e;
            });
    }
    // Names of the signals in the order they arrived; a test compares the whole list to check the
    // order.
    QStringList events;
    QStringList completed;
    QString location;
    QString finishedTo;
    double loadedSeconds = 0;
    double expectedSeconds = 0;
    std::optional<orvane::DownloadTaskError> error;
};

} // namespace

// QtTest calls initTestCase once, then init and cleanup around every slot below, and runs rows of
// a _data slot as separate runs.
class TestDownloadService : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void createReportsLocationProgressAndCompletion();
    void aTaskSaysWhyItWaits();
    void aDownloadGoesOnWhileTheAppIsAway();
    void aFinishWhileNobodyListensIsDeliveredOnReconnect();
    void killedAtRandomPointsItResumesByteForByte();
    void suspendSurvivesARestart();
    void cancelReportsMinus999AndRemovesTheFiles();
    void aRepairFetchesOnlyTheSpoiltFile_data();
    void aRepairFetchesOnlyTheSpoiltFile();
    void aRepairThatFailsLeavesNoPackageThatLooksComplete();
    void garbageOnTheSocketIsRefused_data();
    void garbageOnTheSocketIsRefused();
    void oneServicePerIdentifierAndStaleSocketsCleanedUp();
    void anUndecodableTaskTableIsSetAside();
    void aPoisonedTaskTableDoesNotLockTheAppOut();
    void aCancelNeverRemovesOutsideThePackageFolder_data();
    void aCancelNeverRemovesOutsideThePackageFolder();
    void textsAreCutOnACharacterBoundary_data();
    void textsAreCutOnACharacterBoundary();
    void aReaderThatSkipsGoesOnAfterAnOverlongLine();

private:
    // An address under the media host's /media/ path.
    QUrl media(const QString &path) const
    {
        return QUrl(m_service->baseURL() + QStringLiteral("/media/") + path);
    }
    // Downloads the asset to the end and returns its package folder.
    QString downloaded(DownloadServiceSession &session, Reports &reports, const QString &asset)
    {
        // Returns an empty string on timeout or error, so callers check isEmpty. On success it
        // returns the folder reported by willDownloadTo.
        DownloadTask *task = session.makeAssetDownloadTask(configuration(asset), "rental-" + asset);
        task->resume();
        // reports must be fresh: if it already holds a "complete" from an earlier task, the wait
        // ends at once.
        if (!QTest::qWaitFor([&] { return reports.events.contains("complete"); }, 60000) || reports.error)
            return {};
        return reports.location;
    }
    // Runs a repair of files in the package to its end; its error, if it had one.
    std::optional<orvane::DownloadTaskError> repaired(DownloadServiceSession &session, Reports &reports,
        const QString &asset, const QString &package, const QStringList &files)
    {
        // Clears earlier completions and errors so they are not mistaken for this repair's; events
        // is left as it is.
        reports.completed.clear();
        reports.error.reset();
        DownloadConfiguration repair = configuration(asset);
        repair.repair = DownloadConfiguration::Repair {package, files};
        DownloadTask *task = session.makeAssetDownloadTask(repair, "repair-" + asset);
        task->resume();
        // Waits for this repair's own description. A timeout comes back as an error in the "test"
        // domain with code 0, so callers that expect std::nullopt fail on it.
        if (!QTest::qWaitFor([&] { return reports.completed.contains("repair-" + asset); }, 60000))
            return orvane::DownloadTaskError {"test", 0, "the repair did not finish"};
        return reports.error;
    }
    // Each test names an asset folder on the media host, and the download starts from its HLS
    // master playlist.
    DownloadConfiguration configuration(const QString &asset) const
    {
        return DownloadConfiguration {
            media(asset + QStringLiteral("/hls/master.m3u8")), QStringLiteral("A film"), std::nullopt, true};
    }
    // Started once in initTestCase and shared by every test, with faults and recorded requests
    // reset in init.
    std::unique_ptr<LocalService> m_service;
    // New for every test, so each test has its own service, socket, data folder and task table.
    QString m_id;
};

void TestDownloadService::initTestCase()
{
    m_service = std::make_unique<LocalService>();
    // Set before the first session exists, so every service process started afterwards inherits
    // them.
    QVERIFY(m_service->start() > 0);
    // Short waits in the service processes this test starts.
    qputenv("ORVANE_DOWNLOADD_IDLE_MS", "3000");
    qputenv("ORVANE_DOWNLOAD_STALL_MS", "3000");
    qputenv("ORVANE_DOWNLOAD_BACKOFF_MS", "50");
}

void TestDownloadService::init()
{
    // Faults and recorded requests of the previous test would otherwise skew this test's byte
    // counts and request lists.
    m_service->clearFaults();
    m_service->clearRequests();
    m_id = QStringLiteral("test.") + QUuid::createUuid().toString(QUuid::WithoutBraces)
        + QStringLiteral(".downloads");
}

void TestDownloadService::cleanup()
{
    // The service is killed first so it cannot write into the data folder while that folder is
    // being removed.
    killService(m_id);
    QDir(ServicePaths::dataFolder(m_id)).removeRecursively();
}

void TestDownloadService::createReportsLocationProgressAndCompletion()
{
    DownloadServiceSession session(m_id);
    Reports reports(session);
    DownloadTask *task = session.makeAssetDownloadTask(configuration("sample-fmp4"), "rental-1");
    // A new task stays suspended until resume().
    QCOMPARE(task->state(), DownloadTask::State::Suspended);
    QList<double> fractions;
    connect(task, &DownloadTask::fractionCompletedChanged, this, [&](double f) { fractions << f; });
    task->resume();

    QTRY_VERIFY_WITH_TIMEOUT(reports.events.contains("complete"), 60000);
    // The folder is announced before anything is finished into it, and the completion comes last.
    QCOMPARE(reports.events, (QStringList {"location", "finishedTo", "complete"}));
    QCOMPARE(reports.error, std::nullopt);
    QCOMPARE(reports.finishedTo, reports.location);
    QVERIFY(reports.location.startsWith(session.packageFolder()));
    QCOMPARE(task->state(), DownloadTask::State::Completed);
    QCOMPARE(task->fractionCompleted(), 1.0);
    QVERIFY(!fractions.isEmpty());
    // Every reported fraction must be strictly greater than the one before.
    for (int i = 1; i < fractions.size(); ++i)
        QVERIFY(fractions[i] > fractions[i - 1]);
    QVERIFY(reports.expectedSeconds > 0);
    QCOMPARE(reports.loadedSeconds, reports.expectedSeconds);
    QVERIFY(task->countOfBytesReceived() > 0);

    QCOMPARE(
        session.findPackage(configuration("sample-fmp4").assetURL), std::optional<QString>(reports.location));
    QString why;
    // Compares the package with what the media host served; why gets the first difference.
    QVERIFY2(fetchtest::sameAsServed(*m_service, reports.location, &why), qPrintable(why));
    const fetchtest::PlayResult played = fetchtest::playPackage(reports.location);
    QVERIFY(played.loaded && played.reachedEnd);

    // A delivered finish leaves the list.
    QTRY_VERIFY_WITH_TIMEOUT(storedState(m_id, "rental-1") == -1, 5000);
    QVERIFY(allTasksOf(session).isEmpty());
}

void TestDownloadService::aTaskSaysWhyItWaits()
{
    // The media host goes away mid-download: the task says it waits for the network and when it
    // tries again, and once the host is back it finishes as if nothing had happened.
    const QString asset = QStringLiteral("synthetic-20-300000");
    // Throttled to 600000 bytes per second so the download is still running when the host goes
    // offline.
    m_service->addFault(Fault {.path = "/media/" + asset + "/hls/video/*", .bytesPerSecond = 600000});
    DownloadServiceSession session(m_id);
    Reports reports(session);
    DownloadTask *task = session.makeAssetDownloadTask(configuration(asset), "rental-waits");
    QList<orvane::DownloadWaiting> waits;
    connect(task, &DownloadTask::waitingChanged, this, [&] { waits << task->waiting(); });
    task->resume();
    QTRY_VERIFY_WITH_TIMEOUT(task->fractionCompleted() > 0.1, 60000);
    QVERIFY(m_service->goOffline());
    QTRY_VERIFY_WITH_TIMEOUT(task->waiting().reason == orvane::DownloadWaiting::Reason::Network, 20000);
    QVERIFY(task->waiting().nextAttempt.isValid());
    // Allows five seconds of slack for clock and delivery delay.
    QVERIFY(task->waiting().nextAttempt > QDateTime::currentDateTimeUtc().addSecs(-5));
    // A client that connects meanwhile learns it from the task list.
    {
        // A second client connects while the first is still attached; it is destroyed at the
        // closing brace.
        DownloadServiceSession second(m_id);
        const QList<DownloadTask *> listed = allTasksOf(second);
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.first()->waiting().reason, orvane::DownloadWaiting::Reason::Network);
    }
    QVERIFY(m_service->goOnline());
    QTRY_VERIFY_WITH_TIMEOUT(reports.events.contains("complete"), 60000);
    QCOMPARE(reports.error, std::nullopt);
    QVERIFY(!waits.isEmpty());
    // The last change of waiting ends the waiting.
    QVERIFY(!waits.last().isWaiting());
    QString why;
    QVERIFY2(fetchtest::sameAsServed(*m_service, reports.location, &why), qPrintable(why));
}

void TestDownloadService::aDownloadGoesOnWhileTheAppIsAway()
{
    const QString asset = QStringLiteral("synthetic-30-300000");
    // Throttled so the download is still running when the first session is destroyed.
    m_service->addFault(Fault {.path = "/media/" + asset + "/hls/video/*", .bytesPerSecond = 300000});
    {
        DownloadServiceSession session(m_id);
        DownloadTask *task = session.makeAssetDownloadTask(configuration(asset), "rental-away");
        task->resume();
        QTRY_VERIFY_WITH_TIMEOUT(task->fractionCompleted() > 0.05, 30000);
    } // the app quits

    DownloadServiceSession session(m_id);
    Reports reports(session);
    const QList<DownloadTask *> tasks = allTasksOf(session);
    QCOMPARE(tasks.size(), 1);
    QCOMPARE(tasks.first()->taskDescription(), QStringLiteral("rental-away"));
    // Still running after the app quit, so the service kept the task rather than dropping it with
    // its client.
    QCOMPARE(tasks.first()->state(), DownloadTask::State::Running);
    QTRY_VERIFY_WITH_TIMEOUT(reports.completed.contains("rental-away"), 60000);
    QCOMPARE(reports.error, std::nullopt);
    QString why;
    QVERIFY2(fetchtest::sameAsServed(*m_service, reports.finishedTo, &why), qPrintable(why));
}

void TestDownloadService::aFinishWhileNobodyListensIsDeliveredOnReconnect()
{
    const QString asset = QStringLiteral("synthetic-6-100000");
    // A 300 ms delay on each video request keeps the task unfinished while the session is torn
    // down.
    m_service->addFault(
        Fault {.path = "/media/" + asset + "/hls/video/*", .latency = std::chrono::milliseconds(300)});
    {
        DownloadServiceSession session(m_id);
        DownloadTask *task = session.makeAssetDownloadTask(configuration(asset), "rental-done");
        task->resume();
        // Waiting for the list ensures the service has the task before the session goes away.
        QCOMPARE(allTasksOf(session).size(), 1); // the service has it
    }
    QTRY_COMPARE_WITH_TIMEOUT(storedState(m_id, "rental-done"), int(TaskState::Completed), 30000);
    // With no work and no client the service leaves on its own; the finish waits on disk.
    const qint64 pid = servicePid(m_id);
    QTRY_VERIFY_WITH_TIMEOUT(!alive(pid), 15000);

    DownloadServiceSession session(m_id);
    Reports reports(session);
    QList<DownloadTask *> listed;
    QStringList eventsWhenListed;
    // Takes a snapshot of events at the moment the list arrives, to show the list comes before any
    // report.
    connect(&session, &DownloadServiceSession::tasksReceived, this, [&](const QList<DownloadTask *> &tasks) {
        listed = tasks;
        eventsWhenListed = reports.events;
    });
    QTRY_VERIFY_WITH_TIMEOUT(reports.completed.contains("rental-done"), 10000);
    // Listed as completed first, so it is never taken for a lost download; then delivered.
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed.first()->state(), DownloadTask::State::Completed);
    QVERIFY(eventsWhenListed.isEmpty());
    // The list passes on where the package is, then the finish is delivered.
    QCOMPARE(reports.events, (QStringList {"location", "finishedTo", "complete"}));
    QCOMPARE(reports.error, std::nullopt);

    // Delivered once: the next client does not see it again.
    QTRY_VERIFY_WITH_TIMEOUT(storedState(m_id, "rental-done") == -1, 5000);
    DownloadServiceSession later(m_id);
    Reports laterReports(later);
    QVERIFY(allTasksOf(later).isEmpty());
    QVERIFY(laterReports.events.isEmpty());
}

void TestDownloadService::killedAtRandomPointsItResumesByteForByte()
{
    const QString asset = QStringLiteral("synthetic-80-500000");
    // Size of one video segment, used below for the bound on bytes fetched again.
    const qint64 segmentBytes = 500000;
    m_service->addFault(Fault {.path = "/media/" + asset + "/hls/video/*",
        .latency = std::chrono::milliseconds(20),
        .bytesPerSecond = 400000});
    DownloadServiceSession session(m_id);
    Reports reports(session);
    DownloadTask *task = session.makeAssetDownloadTask(configuration(asset), "rental-kill");
    task->resume();
    // Waits until the table on disk says Running, so the first kill hits an active download.
    QTRY_VERIFY_WITH_TIMEOUT(
        servicePid(m_id) > 0 && storedState(m_id, "rental-kill") == int(TaskState::Running), 10000);

    int kills = 0;
    // At most 12 kills, and fewer if the download ends first.
    while (kills < 12 && !reports.completed.contains("rental-kill")) {
        // A random pause of 150 to 700 ms makes kills land at different points of the download.
        QTest::qWait(QRandomGenerator::global()->bounded(150, 700));
        const qint64 pid = servicePid(m_id);
        // Between a kill and the restart no service may be up; such a round is skipped and not
        // counted.
        if (!alive(pid))
            continue;
        ::kill(pid_t(pid), SIGKILL);
        ++kills;
        // The session notices, starts the service again, and the download goes on from disk.
        QTRY_VERIFY_WITH_TIMEOUT(servicePid(m_id) != pid && alive(servicePid(m_id)), 10000);
    }
    // Fewer than 10 kills means the download finished too soon to test resumption well.
    QVERIFY2(kills >= 10, qPrintable(QString::number(kills)));
    QTRY_VERIFY_WITH_TIMEOUT(reports.completed.contains("rental-kill"), 120000);
    QCOMPARE(reports.error, std::nullopt);
    QString why;
    QVERIFY2(fetchtest::sameAsServed(*m_service, reports.finishedTo, &why), qPrintable(why));

    // What was fetched twice is at most what was in flight at each kill.
    const qint64 total = 80 * segmentBytes;
    const qint64 sent = m_service->bytesSent("/media/" + asset + "/hls/video/seg*");
    const qint64 maxConcurrency = 16; // the fetcher's most transfers at once
    // sent - total is what was fetched beyond one full copy. With 10 kills the bound is 10 × 16 ×
    // 500000 = 80000000 bytes.
    QVERIFY2(sent - total <= kills * maxConcurrency * segmentBytes,
        qPrintable(QStringLiteral("%1 bytes again after %2 kills").arg(sent - total).arg(kills)));
    qInfo() << kills << "kills," << (sent - total) << "bytes fetched again";
}

void TestDownloadService::suspendSurvivesARestart()
{
    const QString asset = QStringLiteral("synthetic-20-300000");
    // Slowed so the task can be suspended early on.
    m_service->addFault(
        Fault {.path = "/media/" + asset + "/hls/video/*", .times = 40, .bytesPerSecond = 200000});
    DownloadServiceSession session(m_id);
    Reports reports(session);
    DownloadTask *task = session.makeAssetDownloadTask(configuration(asset), "rental-pause");
    task->resume();
    QTRY_VERIFY_WITH_TIMEOUT(task->fractionCompleted() > 0.02, 30000);
    task->suspend();
    // Waits for the suspension to reach disk before the kill, so the new service reads Suspended.
    QTRY_COMPARE_WITH_TIMEOUT(storedState(m_id, "rental-pause"), int(TaskState::Suspended), 5000);

    killService(m_id);
    // The session notices the lost service and starts a new one.
    QTRY_VERIFY_WITH_TIMEOUT(session.isConnected(), 10000); // a new service, started by the session
    const QList<DownloadTask *> tasks = allTasksOf(session);
    QCOMPARE(tasks.size(), 1);
    QCOMPARE(tasks.first()->state(), DownloadTask::State::Suspended);
    QVERIFY(reports.completed.isEmpty());

    tasks.first()->resume();
    QTRY_VERIFY_WITH_TIMEOUT(reports.completed.contains("rental-pause"), 60000);
    QCOMPARE(reports.error, std::nullopt);
}

void TestDownloadService::cancelReportsMinus999AndRemovesTheFiles()
{
    const QString asset = QStringLiteral("synthetic-20-300000");
    // Slowed to 100000 bytes per second so the cancel lands mid-download.
    m_service->addFault(Fault {.path = "/media/" + asset + "/hls/video/*", .bytesPerSecond = 100000});
    DownloadServiceSession session(m_id);
    Reports reports(session);
    DownloadTask *task = session.makeAssetDownloadTask(configuration(asset), "rental-cancel");
    task->resume();
    // Waits for the folder and some progress, so there are files for the cancel to remove.
    QTRY_VERIFY_WITH_TIMEOUT(!reports.location.isEmpty() && task->fractionCompleted() > 0, 30000);
    QVERIFY(QFileInfo(reports.location).isDir());
    task->cancel();
    QTRY_VERIFY_WITH_TIMEOUT(reports.completed.contains("rental-cancel"), 10000);
    QVERIFY(reports.error);
    // A cancel completes with error code -999 and no finishedTo.
    QCOMPARE(reports.error->code, -999);
    QVERIFY(!reports.events.contains("finishedTo"));
    QVERIFY(!QFileInfo::exists(reports.location));
    QCOMPARE(session.findPackage(configuration(asset).assetURL), std::nullopt);
}

// The second segment of the main rendition, spoilt in place as a failing disk would: same size,
// other bytes.
static PackageFile spoilASegment(const QString &package)
{
    // Without a manifest the loop runs over an empty list and returns a PackageFile with an empty
    // path, which callers check.
    const auto manifest = loadManifest(package);
    // Matches video/00001 with any extension, so transport stream and other segment kinds are both
    // found.
    const QRegularExpression segment(QStringLiteral(R"(^video/00001\.\w+$)"));
    for (const PackageFile &f : manifest ? manifest->files : QList<PackageFile> {}) {
        if (!segment.match(f.path).hasMatch())
            continue;
        QFile file(QDir(package).filePath(f.path));
        // Writes from the middle of the file; the size stays the same as long as 64 bytes follow
        // the middle.
        if (!file.open(QIODevice::ReadWrite) || !file.seek(f.size / 2))
            return {};
        file.write(QByteArray(64, '\x5a'));
        return f;
    }
    return {};
}

void TestDownloadService::aRepairFetchesOnlyTheSpoiltFile_data()
{
    QTest::addColumn<QString>("asset");
    QTest::addRow("transport stream") << "sample-ts";
    QTest::addRow("aes-128 encrypted") << "sample-aes";
}

void TestDownloadService::aRepairFetchesOnlyTheSpoiltFile()
{
    QFETCH(QString, asset);
    DownloadServiceSession session(m_id);
    Reports reports(session);
    const QString package = downloaded(session, reports, asset);
    QVERIFY(!package.isEmpty());
    const PackageFile spoilt = spoilASegment(package);
    QVERIFY(!spoilt.path.isEmpty());
    QString why;
    // The spoilt bytes must be detectable before the repair, or the test would prove nothing.
    QVERIFY(!fetchtest::sameAsServed(*m_service, package, &why));

    // Cleared so that only the repair's requests are counted below.
    m_service->clearRequests();
    QCOMPARE(repaired(session, reports, asset, package, {spoilt.path}), std::nullopt);

    QStringList fetched;
    for (const auto &request : m_service->requests())
        fetched << request.path;
    // Exactly one request, for the spoilt file's own path: no playlist, key or other segment is
    // fetched again.
    QCOMPARE(fetched, QStringList {spoilt.url.path()});
    QVERIFY2(fetchtest::sameAsServed(*m_service, package, &why), qPrintable(why));
    QVERIFY(loadManifest(package)->complete);
    QCOMPARE(session.findPackage(configuration(asset).assetURL), std::optional<QString>(package));
    const fetchtest::PlayResult played = fetchtest::playPackage(package);
    QVERIFY(played.loaded && played.reachedEnd);
    QCOMPARE(played.endError, 0);
}

void TestDownloadService::aRepairThatFailsLeavesNoPackageThatLooksComplete()
{
    const QString asset = QStringLiteral("sample-ts");
    DownloadServiceSession session(m_id);
    Reports reports(session);
    const QString package = downloaded(session, reports, asset);
    QVERIFY(!package.isEmpty());
    const PackageFile spoilt = spoilASegment(package);
    QVERIFY(!spoilt.path.isEmpty());
    // Snapshot of the package's files, to show the refused repairs below touch nothing.
    const QStringList before = fetchtest::filesBelow(package);

    // Refused before anything is touched: a file the package lacks, a folder not of this service.
    m_service->clearRequests();
    // A file the package does not list is refused, and an error is returned.
    QVERIFY(repaired(session, reports, asset, package, {"video/99999.ts"}));
    // A folder in the temporary folder, outside this service's packages.
    const QString elsewhere = QDir::temp().filePath("Package-" + QUuid::createUuid().toString());
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(repaired(session, reports, asset, elsewhere, {}));
    QDir(elsewhere).removeRecursively();
    // Neither refused repair made a request to the media host.
    QVERIFY(m_service->requests().isEmpty());
    QCOMPARE(fetchtest::filesBelow(package), before);
    QVERIFY(loadManifest(package)->complete);

    // The media host refuses the file for good: the repair fails, and the package no longer
    // passes for a complete one.
    m_service->addFault(Fault {.path = spoilt.url.path(), .status = 404});
    const auto error = repaired(session, reports, asset, package, {spoilt.path});
    QVERIFY(error);
    // The error code is the HTTP status.
    QCOMPARE(error->code, 404);
    QVERIFY(!loadManifest(package)->complete);
    QCOMPARE(session.findPackage(configuration(asset).assetURL), std::nullopt);
}

void TestDownloadService::garbageOnTheSocketIsRefused_data()
{
    QTest::addColumn<QByteArray>("garbage");
    QTest::addColumn<QByteArray>("reason");
    // Each row holds raw bytes and a text the service's error answer must contain; an empty text
    // means only the disconnection is checked.
    QTest::addRow("not json") << QByteArray("this is not json\n") << QByteArray("not a JSON object");
    QTest::addRow("another version") << QByteArray("{\"v\": 99, \"type\": \"hello\"}\n")
                                     << QByteArray("version");
    // Of our own version, so that only what is wrong in them is refused.
    const QByteArray v = "{\"v\": " + QByteArray::number(protocolVersion) + ", ";
    QTest::addRow("unknown type") << v + "\"type\": \"format-disk\"}\n" << QByteArray("unknown");
    QTest::addRow("create without a task") << v + "\"type\": \"create\"}\n" << QByteArray("task");
    // A file: address is refused; the answer names http.
    QTest::addRow("create for a file address") << v
            + R"("type": "create", "task": {"id": "x", "description": "d", "source": "file:///etc/passwd", "state": 1}})"
              "\n" << QByteArray("http");
    QTest::addRow("repair without its files") << v
            + R"("type": "repair", "package": "/tmp", "task": {"id": "x", "description": "d", "source": "http://127.0.0.1/a.m3u8", "state": 1}})"
              "\n" << QByteArray("files");
    // Cut off while still sending: the answer may not reach it, the disconnection does.
    QTest::addRow("endless line") << QByteArray(2 * 1024 * 1024, 'x') << QByteArray();
}

void TestDownloadService::garbageOnTheSocketIsRefused()
{
    QFETCH(QByteArray, garbage);
    QFETCH(QByteArray, reason);
    DownloadServiceSession session(m_id);
    // Waits until a service is listening before the raw socket connects.
    QTRY_VERIFY_WITH_TIMEOUT(session.isConnected(), 10000);

    // Bypasses the session and writes straight to the service's socket.
    QLocalSocket rogue;
    rogue.connectToServer(ServicePaths::socketPath(m_id));
    QVERIFY(rogue.waitForConnected(5000));
    rogue.write(garbage);
    QByteArray answer;
    connect(&rogue, &QLocalSocket::readyRead, this, [&] { answer += rogue.readAll(); });
    // The service closes the connection after refusing the bytes.
    QTRY_VERIFY_WITH_TIMEOUT(rogue.state() == QLocalSocket::UnconnectedState, 10000);
    if (!reason.isEmpty())
        QVERIFY2(answer.contains("\"type\":\"error\"") && answer.contains(reason), answer.constData());

    // The service is still there for everyone else, with nothing created by the garbage.
    QVERIFY(session.isConnected());
    QVERIFY(allTasksOf(session).isEmpty());
}

void TestDownloadService::oneServicePerIdentifierAndStaleSocketsCleanedUp()
{
    DownloadServiceSession session(m_id);
    QTRY_VERIFY_WITH_TIMEOUT(session.isConnected(), 10000);
    const qint64 first = servicePid(m_id);

    // A second service for the same identifier leaves at once; the first keeps the socket.
    QProcess second;
    // ORVANE_DOWNLOADD holds the path of the service program, run here with this test's
    // identifier.
    second.start(qEnvironmentVariable("ORVANE_DOWNLOADD"), {"serve", "--session", m_id});
    QVERIFY(second.waitForFinished(5000));
    // Exit code 3 is what the test expects from a second service that finds the identifier taken.
    QCOMPARE(second.exitCode(), 3);
    QVERIFY(alive(first));
    QVERIFY(allTasksOf(session).isEmpty());

    // A crash leaves the socket file behind; the next service clears it and listens.
    QSignalSpy connected(&session, &DownloadServiceSession::connectedChanged);
    ::kill(pid_t(first), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(!alive(first), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(session.isConnected() && servicePid(m_id) != first, 10000);
    QVERIFY(allTasksOf(session).isEmpty());
}

void TestDownloadService::anUndecodableTaskTableIsSetAside()
{
    const QString table = ServicePaths::taskTablePath(m_id);
    QVERIFY(QDir().mkpath(QFileInfo(table).path()));
    QFile file(table);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // JSON cut off mid-array, so the table cannot be decoded.
    file.write("{\"version\": 1, \"tasks\": [{\"info\": 42}");
    file.close();
    // A package already on disk, to show that setting the table aside deletes no package.
    const QString package = QDir(ServicePaths::packagesFolder(m_id)).filePath("Package-kept");
    QVERIFY(QDir().mkpath(package));

    DownloadServiceSession session(m_id);
    QVERIFY(allTasksOf(session).isEmpty());
    // The table is renamed with a .corrupt suffix, its bytes unchanged.
    QVERIFY(QFileInfo::exists(table + ".corrupt"));
    QFile aside(table + ".corrupt");
    QVERIFY(aside.open(QIODevice::ReadOnly));
    QCOMPARE(aside.readAll(), QByteArray("{\"version\": 1, \"tasks\": [{\"info\": 42}"));
    QVERIFY(QFileInfo(package).isDir());

    // And it works from its fresh table.
    Reports reports(session);
    session.makeAssetDownloadTask(configuration("synthetic-3-1000"), "rental-fresh")->resume();
    QTRY_VERIFY_WITH_TIMEOUT(reports.completed.contains("rental-fresh"), 30000);
    QCOMPARE(reports.error, std::nullopt);
}

void TestDownloadService::aPoisonedTaskTableDoesNotLockTheAppOut()
{
    // Hostile texts of megabytes, more tasks than one message may carry, and one entry that does
    // not decode at all.
    const QString hostile = QString(3 * 1024 * 1024, u'\u00e9');
    QJsonArray tasks;
    for (int i = 0; i < 600; ++i) {
        TaskInfo info;
        info.id = QStringLiteral("task-%1").arg(i);
        info.description = QStringLiteral("rental-%1").arg(i);
        info.source = media("synthetic-3-1000/hls/master.m3u8");
        // Task 7 gets the huge title, task 3 the huge error description, and every other task
        // 1000-character texts.
        info.title = i == 7 ? hostile : QString(1000, u'x');
        info.state = TaskState::Completed;
        info.error = DownloadError {"OrvaneHLSErrorDomain", 1, i == 3 ? hostile : QString(1000, u'y')};
        tasks.append(QJsonObject {
            {"info", info.toJson()}, {"folder", QDir(ServicePaths::packagesFolder(m_id)).filePath(info.id)}});
    }
    // An id that is a number, so this entry does not decode.
    tasks.append(QJsonObject {{"info", QJsonObject {{"id", 42}}}, {"folder", "/nowhere"}});
    QVERIFY(QDir().mkpath(ServicePaths::dataFolder(m_id)));
    QFile table(ServicePaths::taskTablePath(m_id));
    QVERIFY(table.open(QIODevice::WriteOnly));
    table.write(QJsonDocument(QJsonObject {{"version", 1}, {"tasks", tasks}}).toJson(QJsonDocument::Compact));
    table.close();

    DownloadServiceSession session(m_id);
    QSignalSpy connected(&session, &DownloadServiceSession::connectedChanged);
    const QList<DownloadTask *> listed = allTasksOf(session);
    // Well over what one message may carry, even with every text cut.
    QCOMPARE(listed.size(), 600);
    for (DownloadTask *task : listed) {
        QVERIFY(task->error());
        // Limits are counted in UTF-8 bytes, not characters.
        QVERIFY(task->error()->description.toUtf8().size() <= maxTextBytes);
        QVERIFY(static_cast<DownloadServiceTask *>(task)->title().toUtf8().size() <= maxTextBytes);
    }
    // Cut on a character boundary: whole two-byte characters only.
    const auto *poisoned = static_cast<DownloadServiceTask *>(listed.at(7));
    // Each é is two bytes, so a limit of maxTextBytes holds maxTextBytes / 2 of them.
    QCOMPARE(poisoned->title(), QString(maxTextBytes / 2, u'\u00e9'));
    // One connection, no reconnecting round after round.
    QCOMPARE(connected.count(), 1);
    QVERIFY(QFileInfo::exists(ServicePaths::taskTablePath(m_id) + ".corrupt"));
}

void TestDownloadService::aCancelNeverRemovesOutsideThePackageFolder_data()
{
    QTest::addColumn<QString>("folder"); // as the hand-edited table names it, below the package folder
    // Resolves to the data folder's victim folder, next to the packages folder.
    QTest::addRow("climbing out") << "/../victim";
    QTest::addRow("the package folder itself") << "/.";
    // Resolves back to the packages folder itself.
    QTest::addRow("into a package and back") << "/Package-other/..";
    // A symbolic link inside the packages folder that points at victim.
    QTest::addRow("a link to a folder outside") << "/Package-link";
}

void TestDownloadService::aCancelNeverRemovesOutsideThePackageFolder()
{
    QFETCH(QString, folder);
    // A hand-edited table: a task being cancelled whose folder is not one package of ours.
    const QString packages = ServicePaths::packagesFolder(m_id);
    const QString victim = QDir(ServicePaths::dataFolder(m_id)).filePath("victim");
    // Marker files the cancel must not remove, one in victim and one in a real package.
    for (const QString &keeper : QStringList {victim, packages + "/Package-other"}) {
        QVERIFY(QDir().mkpath(keeper));
        QFile kept(keeper + "/kept.txt");
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.write("mine");
    }
    QVERIFY(QFile::link(victim, packages + "/Package-link"));
    TaskInfo info;
    info.id = "climber";
    info.description = "rental-climber";
    info.source = media("synthetic-3-1000/hls/master.m3u8");
    // A task in Canceling state makes the service finish the cancel on start, which means removing
    // the task's folder.
    info.state = TaskState::Canceling;
    QFile table(ServicePaths::taskTablePath(m_id));
    QVERIFY(table.open(QIODevice::WriteOnly));
    QJsonObject entry;
    entry.insert("info", info.toJson());
    entry.insert("folder", QString(packages + folder));
    QJsonObject document;
    document.insert("version", 1);
    document.insert("tasks", QJsonArray {entry});
    table.write(QJsonDocument(document).toJson(QJsonDocument::Compact));
    table.close();

    DownloadServiceSession session(m_id);
    Reports reports(session);
    QTRY_VERIFY_WITH_TIMEOUT(reports.completed.contains("rental-climber"), 15000);
    // The cancel is reported with -999 even though nothing outside a package was removed.
    QCOMPARE(reports.error->code, -999);
    QVERIFY(QFileInfo::exists(victim + "/kept.txt"));
    QVERIFY(QFileInfo::exists(packages + "/Package-other/kept.txt"));
}

void TestDownloadService::textsAreCutOnACharacterBoundary_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("cut");
    QTest::addRow("short") << "abc"
                           << "abc";
    // The limit below is 8 bytes.
    QTest::addRow("exactly the limit") << QString(8, u'a') << QString(8, u'a');
    QTest::addRow("ASCII") << QString(9, u'a') << QString(8, u'a');
    // Five é are 10 bytes; four fit in 8.
    QTest::addRow("two-byte characters") << QString(5, u'\u00e9') << QString(4, u'\u00e9');
    // abcdef is 6 bytes and the euro sign 3 more, 9 in all, so the euro sign is dropped whole.
    QTest::addRow("three-byte character at the edge") << "abcdef\u20ac"
                                                      << "abcdef";
    // A four-byte character is one surrogate pair: never half of it.
    QTest::addRow("surrogate pair at the edge") << "abcde" + QString::fromUcs4(U"\U0001F600") << "abcde";
    // 4 + 4 = 8 bytes fit; the x would make 9.
    QTest::addRow("surrogate pair inside") << "abcd" + QString::fromUcs4(U"\U0001F600") + "x"
                                           << "abcd" + QString::fromUcs4(U"\U0001F600");
}

void TestDownloadService::textsAreCutOnACharacterBoundary()
{
    QFETCH(QString, text);
    QFETCH(QString, cut);
    QCOMPARE(capText(text, 8), cut);
}

void TestDownloadService::aReaderThatSkipsGoesOnAfterAnOverlongLine()
{
    // Skip mode drops an overlong line and reads on after it.
    LineReader reader(LineReader::Overlong::Skip);
    reader.append("first\n");
    // No newline yet, so the overlong line has not ended.
    reader.append(QByteArray(maxMessageBytes + 10, 'x')); // arrives in parts, without its end yet
    QCOMPARE(reader.nextLine(), std::optional<QByteArray>("first"));
    // Nothing more can be returned until the overlong line's end arrives.
    QCOMPARE(reader.nextLine(), std::nullopt);
    // The rest of the overlong line, its newline, then a whole line.
    reader.append(QByteArray(1000, 'x') + "\nsecond\n");
    QCOMPARE(reader.nextLine(), std::optional<QByteArray>("second"));
    QCOMPARE(reader.skippedLines(), 1);
    QVERIFY(!reader.overflowed());

    // The service's reader still treats such a line as a fault of its client.
    LineReader strict;
    strict.append(QByteArray(maxMessageBytes + 10, 'x'));
    QCOMPARE(strict.nextLine(), std::nullopt);
    QVERIFY(strict.overflowed());
}

// A QCoreApplication main with no GUI; the .moc include is needed because Q_OBJECT is declared in
// this .cpp file.
QTEST_GUILESS_MAIN(TestDownloadService)
#include "tst_downloadservice.moc"
