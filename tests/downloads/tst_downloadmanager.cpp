/*
 * Exercises DownloadManager against a ScriptedDownloadSession whose tasks and signals the tests
 * drive by hand. Analytics events are recorded through RecordedUsage, and breadcrumbs and messages
 * through a CrashReporter installed as the current one. init builds fresh fixtures in one
 * temporary folder per test. seed queues records that makeManager writes to downloads.json before
 * it builds a manager, which reads the clock from m_now. Each test then emits session signals or
 * calls manager methods and checks records, progress, the saved store, events and crash reports.
 */
#include "CapturedMessages.h"
#include "CrashReporter.h"
#include "DownloadManager.h"
#include "PackageManifest.h"
#include "RecordedUsage.h"
#include "ScriptedDownloadSession.h"
#include "TaskWait.h"
#include "Usage.h"

#include <QDir>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace orvane;
using State = DownloadRecord::State;

// The manager's own rules, driven by a scripted session. The end-to-end road through the real
// download service is tested beside the service.
class TestDownloadManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void takesBackSurvivingTasksAndFailsLostOnes();
    void startCreatesTheRecordAndReportsIt();
    void secondStartForARecordedIdDoesNothing();
    void pauseAndResumeRememberTheProgress();
    void pausedFollowsTheServicesWord();
    void bytesStillToComeOfDownloadsUnderWay();
    void cancelReportsThePercentageAndRemovesEverything();
    void cancelLeavesThePackageToAServiceThatCancels();
    void retryGoesOnInTheFailedPackage_data();
    void retryGoesOnInTheFailedPackage();
    void theServiceLearnsWhichPackagesTheRecordsKeep();
    void locationReportsAndCompletion();
    void completionOutcomes_data();
    void completionOutcomes();
    void reportsOfReplacedTasksAreIgnored();
    void expiry_data();
    void expiry();
    void progressRules();
    void stallIsReportedOnlyAtZero();
    void neverRemovesOutsideThePackageFolder();
    void damageIsKeptAndRepairedInTheService();

private:
    std::unique_ptr<DownloadManager> makeManager();
    DownloadRecord seed(const QString &id, State state, std::optional<QDateTime> rentalEnd = {});
    QList<QJsonObject> events(const QString &name) const;
    QStringList breadcrumbs(const QString &message) const;
    QList<QJsonObject> capturedMessages(const QString &text) const;
    void startDownload(
        DownloadManager &manager, const QString &id, std::optional<DownloadQuality> quality = std::nullopt);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<RecordedUsage> m_usage;
    std::unique_ptr<CrashReporter> m_crash;
    // Lives across the managers made within one test, so a later makeManager sees what is left in
    // surviving and created.
    std::unique_ptr<ScriptedDownloadSession> m_session;
    // A fixed clock the manager reads through Options::now; tests move it to measure durations and
    // to place rental ends.
    QDateTime m_now;
    // Written to the store by the next makeManager; tests clear it when a later manager must read
    // what an earlier one saved.
    QList<DownloadRecord> m_seeded;
};

void TestDownloadManager::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_usage = std::make_unique<RecordedUsage>(m_dir->filePath("analytics"));
    CrashReporter::Options crash;
    crash.environment = "development";
    crash.storageDir = m_dir->filePath("crash");
    m_crash = std::make_unique<CrashReporter>(crash);
    // Installed as current so reports made through the global reporter land in m_crash.
    CrashReporter::setCurrent(m_crash.get());
    m_session = std::make_unique<ScriptedDownloadSession>(m_dir->filePath("packages"));
    m_now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    m_seeded.clear();
}

void TestDownloadManager::cleanup()
{
    // The global pointer is cleared before m_crash is destroyed, so it never points at a freed
    // reporter.
    CrashReporter::setCurrent(nullptr);
    m_session.reset();
    m_crash.reset();
    m_usage.reset();
}

std::unique_ptr<DownloadManager> TestDownloadManager::makeManager()
{
    // An empty seed list leaves the store untouched, which lets a later manager load what an
    // earlier one saved.
    if (!m_seeded.isEmpty())
        DownloadStore(m_dir->filePath("downloads.json")).save(m_seeded);
    DownloadManager::Options options;
    options.storePath = m_dir->filePath("downloads.json");
    options.usage = m_usage->reporter.get();
    options.now = [this] { return m_now; };
    // A short stall delay keeps stallIsReportedOnlyAtZero within its timeouts.
    options.stallDelay = std::chrono::milliseconds(150);
    auto manager = std::make_unique<DownloadManager>(m_session.get(), options);
    // If the surviving tasks were taken back during construction the manager has already
    // reconnected. Otherwise the helper waits for the signal for at most 2000 ms, so most tests
    // start from a reconnected manager.
    if (!manager->hasReconnected())
        QSignalSpy(manager.get(), &DownloadManager::reconnected).wait(2000);
    return manager;
}

DownloadRecord TestDownloadManager::seed(const QString &id, State state, std::optional<QDateTime> rentalEnd)
{
    // The id serves as both rental id and slug. The returned copy does not see edits made later
    // through m_seeded.last().
    DownloadRecord record;
    record.rentalId = id;
    record.slug = id;
    record.title = "Film " + id;
    record.state = state;
    record.rentalEnd = rentalEnd;
    m_seeded << record;
    return record;
}

QList<QJsonObject> TestDownloadManager::events(const QString &name) const
{
    return m_usage->events(name);
}

QStringList TestDownloadManager::breadcrumbs(const QString &message) const
{
    QStringList ids;
    // Collects the id of every breadcrumb with this message, in order, so a test can check which
    // downloads reached a step and how often.
    for (const Breadcrumb &crumb : m_crash->breadcrumbs()) {
        if (crumb.message == message)
            ids << crumb.data.value("id").toString();
    }
    return ids;
}

QList<QJsonObject> TestDownloadManager::capturedMessages(const QString &text) const
{
    return ::capturedMessages(*m_crash, text);
}

void TestDownloadManager::startDownload(
    DownloadManager &manager, const QString &id, std::optional<DownloadQuality> quality)
{
    // Port 9 refuses at once: the renditions cannot be loaded and the download starts without them.
    const QUrl asset("http://127.0.0.1:9/media/" + id + "/hls/master.m3u8");
    // The asset address carries the id, and the asset id is asset-<id>. The screening is set 3
    // hours after m_now and the rental end 27 hours after it, which the record and event checks
    // rely on.
    const DownloadManager::Playback playback {id, asset, QString("asset-" + id)};
    orvane::test::waitFor(manager.start(asset, playback, "Film " + id, id, m_now.addSecs(3 * 3600),
        m_now.addSecs(27 * 3600), QString("b.jpg"), quality, QString("u-1")));
}

void TestDownloadManager::takesBackSurvivingTasksAndFailsLostOnes()
{
    // Four records meet three surviving tasks: a suspended one for paused, a running one for
    // running, and one without an id that matches no record.
    DownloadRecord paused = seed("paused", State::Downloading);
    // The paused record's stored fraction of 0.4 must come back as its progress.
    m_seeded.last().pausedProgress = 0.4;
    seed("running", State::Downloading);
    seed("lost", State::Downloading);
    seed("done", State::Downloaded);
    auto *pausedTask = new ScriptedTask("paused", QUrl("http://x.test/a"), m_session.get());
    pausedTask->setState(DownloadTask::State::Suspended);
    auto *runningTask = new ScriptedTask("running", QUrl("http://x.test/b"), m_session.get());
    runningTask->setState(DownloadTask::State::Running);
    auto *anonymous = new ScriptedTask("", QUrl("http://x.test/c"), m_session.get());
    m_session->surviving = {pausedTask, runningTask, anonymous};

    auto manager = makeManager();
    QCOMPARE(manager->pausedIds(), QSet<QString> {"paused"});
    QCOMPARE(manager->progress().value("paused"), 0.4);
    QCOMPARE(manager->progress().value("running"), 0.0);
    QCOMPARE(manager->task("running"), runningTask);
    // lost has no task, so it must turn Failed with a single interrupted event, while done is left
    // Downloaded.
    QCOMPARE(manager->record("lost")->state, State::Failed);
    QCOMPARE(manager->record("done")->state, State::Downloaded);
    const auto failed = events("Download Failed");
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().value("screening_id").toString(), QStringLiteral("lost"));
    QCOMPARE(failed.first().value("reason").toString(), QStringLiteral("interrupted"));

    // Progress from a taken-back task rises from where it was.
    runningTask->setFraction(0.25);
    QCOMPARE(manager->progress().value("running"), 0.25);

    // The failure was saved: a new run reports nothing again.
    m_seeded.clear();
    m_session->surviving = {};
    auto next = makeManager();
    QCOMPARE(events("Download Failed").size(), 1 + 2); // the two tasks left now are lost
}

void TestDownloadManager::startCreatesTheRecordAndReportsIt()
{
    auto manager = makeManager();
    // With quality 720, a peak of 3e6 and an estimate of 1'250'000'000 bytes, the started event
    // reports 720p, that estimate and 3 hours until screening.
    startDownload(*manager, "evt", DownloadQuality {720, 3e6, 1'250'000'000});

    const auto record = manager->record("evt");
    QVERIFY(record);
    QCOMPARE(record->state, State::Downloading);
    QCOMPARE(record->assetId, std::optional<QString>("asset-evt"));
    QCOMPARE(record->rentalEnd, std::optional(m_now.addSecs(27 * 3600)));
    QCOMPARE(record->userId, std::optional<QString>("u-1"));
    QCOMPARE(record->startedAt, std::optional(m_now));
    // The -1 default tells a missing entry apart from a stored 0.
    QCOMPARE(manager->progress().value("evt", -1), 0.0);
    QCOMPARE(DownloadStore(m_dir->filePath("downloads.json")).load().size(), 1);

    QCOMPARE(m_session->created.size(), 1);
    ScriptedTask *task = m_session->created.first();
    QCOMPARE(task->taskDescription(), QStringLiteral("evt"));
    QCOMPARE(task->configuration.peakBitRate, std::optional(3e6));
    QCOMPARE(task->configuration.title, QStringLiteral("Film evt"));
    // The new task must be resumed exactly once to begin.
    QCOMPARE(task->resumes, 1);

    const auto started = events("Download Started");
    QCOMPARE(started.size(), 1);
    QCOMPARE(started.first().value("quality").toString(), QStringLiteral("720p"));
    QCOMPARE(started.first().value("estimated_bytes").toInteger(), 1'250'000'000);
    QCOMPARE(started.first().value("hours_until_screening").toDouble(), 3.0);
    QCOMPARE(breadcrumbs("start"), QStringList {"evt"});
}

void TestDownloadManager::secondStartForARecordedIdDoesNothing()
{
    // A Failed record for evt already exists, so a second start for evt must create no task,
    // report nothing and leave the state as it is.
    seed("evt", State::Failed);
    auto manager = makeManager();
    startDownload(*manager, "evt");
    QVERIFY(m_session->created.isEmpty());
    QVERIFY(events("Download Started").isEmpty());
    QCOMPARE(manager->record("evt")->state, State::Failed);

    // Without a quality the choice is the service's and the event says "best".
    startDownload(*manager, "other");
    QCOMPARE(events("Download Started").first().value("quality").toString(), QStringLiteral("best"));
    QVERIFY(!events("Download Started").first().contains("estimated_bytes"));
    QVERIFY(!m_session->created.first()->configuration.peakBitRate);
}

void TestDownloadManager::pauseAndResumeRememberTheProgress()
{
    auto manager = makeManager();
    startDownload(*manager, "evt");
    ScriptedTask *task = m_session->created.first();
    task->setFraction(0.4);
    manager->pause("evt");
    QCOMPARE(task->suspends, 1);
    QVERIFY(manager->pausedIds().contains("evt"));
    // The pause stores the current fraction in the saved record, so a later run can show it before
    // the task reports again.
    QCOMPARE(
        DownloadStore(m_dir->filePath("downloads.json")).load().first().pausedProgress, std::optional(0.4));

    // A restart finds the task suspended and the progress where it was.
    m_session->surviving = {task};
    manager.reset();
    manager = makeManager();
    QVERIFY(manager->pausedIds().contains("evt"));
    QCOMPARE(manager->progress().value("evt"), 0.4);

    // Resuming clears both the paused mark and the stored fraction.
    manager->resume("evt");
    QVERIFY(!manager->pausedIds().contains("evt"));
    QCOMPARE(manager->record("evt")->pausedProgress, std::nullopt);

    // Pausing an unknown id still marks it, and saves nothing.
    manager->pause("nobody");
    QVERIFY(manager->pausedIds().contains("nobody"));
}

void TestDownloadManager::pausedFollowsTheServicesWord()
{
    auto manager = makeManager();
    startDownload(*manager, "evt");
    ScriptedTask *task = m_session->created.first();
    task->setFraction(0.4);
    // Must count three changes: the pause, the running report that clears it, and the suspended
    // report that sets it again.
    QSignalSpy changed(manager.get(), &DownloadManager::pausedIdsChanged);

    // Paused here, but the service says the task runs (its pause was lost): it runs.
    manager->pause("evt");
    task->setState(DownloadTask::State::Running);
    QVERIFY(!manager->pausedIds().contains("evt"));
    QCOMPARE(manager->record("evt")->pausedProgress, std::nullopt);
    // And the other way round.
    task->setState(DownloadTask::State::Suspended);
    QVERIFY(manager->pausedIds().contains("evt"));
    QCOMPARE(manager->record("evt")->pausedProgress, std::optional(0.4));
    QCOMPARE(changed.count(), 3);

    // A pause asked for before the service's list came reaches its task when the list comes, and
    // the list's word stands.
    m_session->surviving = {task};
    task->setState(DownloadTask::State::Running);
    manager.reset();
    // deferList holds back the task list until listReleased is emitted, so the manager is built by
    // hand here; makeManager would wait for a reconnection that cannot come yet.
    m_session->deferList = true;
    DownloadManager::Options options;
    options.storePath = m_dir->filePath("downloads.json");
    options.usage = m_usage->reporter.get();
    options.now = [this] { return m_now; };
    manager = std::make_unique<DownloadManager>(m_session.get(), options);
    QVERIFY(!manager->hasReconnected());
    manager->pause("evt");
    // The count is taken before the list is released, so the one extra suspend can be seen.
    const int suspends = task->suspends;
    Q_EMIT m_session->listReleased();
    // Polled, because reconnection may land on a later turn of the event loop.
    QTRY_VERIFY(manager->hasReconnected());
    QCOMPARE(task->suspends, suspends + 1);
    QCOMPARE(manager->pausedIds(), QSet<QString> {"evt"});
}

void TestDownloadManager::bytesStillToComeOfDownloadsUnderWay()
{
    // A downloaded record adds nothing to the bytes still to come.
    seed("done", State::Downloaded);
    auto manager = makeManager();
    // Before its task knows the size, a download counts its quality's estimate.
    startDownload(*manager, "sized", DownloadQuality {720, 3e6, 1'000'000});
    QCOMPARE(manager->bytesStillToCome(), 1'000'000);
    QCOMPARE(manager->record("sized")->estimatedBytes, std::optional<qint64>(1'000'000));
    ScriptedTask *sized = m_session->created.last();
    sized->m_expected = 800'000;
    sized->m_received = 300'000;
    // Once the task knows its size, the count is expected minus received: 800'000 - 300'000 =
    // 500'000, and the estimate is no longer used.
    QCOMPARE(manager->bytesStillToCome(), 500'000);
    // Paused downloads go on later: they count too; one without an estimate counts what its task says.
    manager->pause("sized");
    startDownload(*manager, "unsized");
    // unsized has no estimate and adds nothing until its task reports an expected size; at 70'000
    // the sum becomes 570'000.
    QCOMPARE(manager->bytesStillToCome(), 500'000);
    m_session->created.last()->m_expected = 70'000;
    QCOMPARE(manager->bytesStillToCome(), 570'000);
}

void TestDownloadManager::cancelReportsThePercentageAndRemovesEverything()
{
    auto manager = makeManager();
    startDownload(*manager, "evt");
    ScriptedTask *task = m_session->created.first();
    const QString package = m_session->packageFolder() + "/evt.pkg";
    QDir().mkpath(package + "/seg");
    // Announcing the package folder gives the manager a path to delete on cancel.
    Q_EMIT m_session->willDownloadTo(task, package);
    task->setFraction(0.379);

    manager->cancel("evt");
    // A fraction of 0.379 is reported as 37, so the percentage is truncated, not rounded.
    QCOMPARE(events("Download Cancelled").first().value("percent_downloaded").toInteger(), 37);
    QCOMPARE(task->cancels, 1);
    QVERIFY(!QFileInfo::exists(package));
    QVERIFY(!manager->record("evt"));
    QVERIFY(!manager->progress().contains("evt"));

    // The service's report of the cancelled task changes nothing.
    task->m_error = DownloadTaskError {"NSURLErrorDomain", DownloadTaskError::cancelledCode, "cancelled"};
    // Counting breadcrumbs before and after the late cancellation report shows that it leaves no
    // trace.
    const auto crumbs = m_crash->breadcrumbs().size();
    Q_EMIT m_session->didComplete(task, task->m_error);
    QCOMPARE(m_crash->breadcrumbs().size(), crumbs);
    QVERIFY(events("Download Failed").isEmpty());

    // A download without any progress entry reports 0.
    seed("quiet", State::Failed);
    m_session->surviving = {};
    auto other = makeManager();
    other->cancel("quiet");
    QCOMPARE(events("Download Cancelled").last().value("percent_downloaded").toInteger(), 0);
}

void TestDownloadManager::cancelLeavesThePackageToAServiceThatCancels()
{
    // With serviceCancels set, the manager cancels the task and drops the record, but leaves the
    // package folder where it is.
    m_session->serviceCancels = true;
    auto manager = makeManager();
    startDownload(*manager, "evt");
    ScriptedTask *task = m_session->created.first();
    const QString package = m_session->packageFolder() + "/evt.pkg";
    QDir().mkpath(package);
    Q_EMIT m_session->willDownloadTo(task, package);

    manager->cancel("evt");
    QCOMPARE(task->cancels, 1);
    QVERIFY(QFileInfo::exists(package)); // the service removes it once its work has stopped
    QVERIFY(!manager->record("evt"));
}

void TestDownloadManager::retryGoesOnInTheFailedPackage_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("kept");
    QTest::addRow("failed") << int(State::Failed) << true;
    QTest::addRow("downloaded, expired") << int(State::Downloaded) << false;
}

// For a Failed record the retry keeps the package, and the next start passes it as resumeFrom. For
// a Downloaded record the package is removed and the next start begins afresh. Either way the
// record is gone until the next start.
void TestDownloadManager::retryGoesOnInTheFailedPackage()
{
    QFETCH(int, state);
    QFETCH(bool, kept);
    const QString package = m_session->packageFolder() + "/evt.pkg";
    QDir().mkpath(package);
    seed("evt", State(state));
    m_seeded.last().moviePath = package;
    auto manager = makeManager();

    manager->retry(*manager->record("evt"));
    QVERIFY(!manager->record("evt"));
    QCOMPARE(QFileInfo::exists(package), kept);
    startDownload(*manager, "evt");
    QCOMPARE(m_session->created.last()->configuration.resumeFrom,
        kept ? std::optional<QString>(package) : std::nullopt);
    // Only the start that follows takes it up.
    manager->cancel("evt");
    startDownload(*manager, "evt");
    QCOMPARE(m_session->created.last()->configuration.resumeFrom, std::nullopt);
}

void TestDownloadManager::theServiceLearnsWhichPackagesTheRecordsKeep()
{
    seed("done", State::Downloaded);
    m_seeded.last().moviePath = "/p/done";
    seed("failed", State::Failed);
    m_seeded.last().moviePath = "/p/failed";
    seed("nowhere", State::Failed);
    auto manager = makeManager();
    // Only records with a movie path contribute, and both paths reach the session together as one
    // list.
    QCOMPARE(m_session->kept, (QList<QStringList> {{"/p/done", "/p/failed"}}));

    // Records that could not be read say nothing about the packages: none is given up.
    manager.reset();
    m_seeded.clear();
    m_session->kept.clear();
    QFile file(m_dir->filePath("downloads.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // A numeric rentalId makes the store unreadable. The manager must still reconnect, but it
    // hands the session no list of kept packages.
    file.write("[{\"rentalId\": 1}]");
    file.close();
    manager = makeManager();
    QVERIFY(manager->hasReconnected());
    QVERIFY(m_session->kept.isEmpty());
}

void TestDownloadManager::locationReportsAndCompletion()
{
    auto manager = makeManager();
    startDownload(*manager, "evt");
    ScriptedTask *task = m_session->created.first();

    Q_EMIT m_session->willDownloadTo(task, "/first/evt.pkg");
    Q_EMIT m_session->didFinishDownloadingTo(task, "/second/evt.pkg");
    // The location from willDownloadTo stands; the later didFinishDownloadingTo path replaces
    // nothing and leaves no breadcrumb of its own.
    QCOMPARE(manager->record("evt")->moviePath, std::optional<QString>("/first/evt.pkg"));
    QCOMPARE(breadcrumbs("location known"), QStringList {"evt"});
    QVERIFY(breadcrumbs("location from didFinishDownloadingTo").isEmpty());

    Q_EMIT m_session->didLoadTimeRanges(task, 30, 0); // nothing expected: no change
    QCOMPARE(manager->progress().value("evt"), 0.0);
    // Progress is loaded over expected seconds, 30 / 120 = 0.25; an expected 0 leaves progress
    // where it was.
    Q_EMIT m_session->didLoadTimeRanges(task, 30, 120);
    QCOMPARE(manager->progress().value("evt"), 0.25);

    // 754 seconds is 754 / 60 ≈ 12.57 minutes, which the completed event must carry as 12.6.
    m_now = m_now.addSecs(754);
    Q_EMIT m_session->didComplete(task, std::nullopt);
    QCOMPARE(manager->record("evt")->state, State::Downloaded);
    QCOMPARE(manager->progress().value("evt"), 1.0);
    // A completed download no longer has a live task.
    QVERIFY(!manager->task("evt"));
    const auto completed = events("Download Completed");
    QCOMPARE(completed.size(), 1);
    QCOMPARE(completed.first().value("minutes_taken").toDouble(), 12.6);
    QCOMPARE(DownloadStore(m_dir->filePath("downloads.json")).load().first().state, State::Downloaded);
}

void TestDownloadManager::completionOutcomes_data()
{
    // Four ways a task can end: with an error, with no location reported but its package found on
    // disk, with nothing at all, or with a location given only by didFinishDownloadingTo.
    QTest::addColumn<QString>("script"); // "error", "found", "nothing", "only finish"
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("reason");
    // The error's domain and code together make up the reported reason.
    QTest::addRow("error") << "error" << int(State::Failed) << "NSURLErrorDomain -1009";
    QTest::addRow("package found on disk") << "found" << int(State::Downloaded) << "";
    QTest::addRow("no location anywhere") << "nothing" << int(State::Failed) << "no_location";
    QTest::addRow("location only at the finish") << "only finish" << int(State::Downloaded) << "";
}

void TestDownloadManager::completionOutcomes()
{
    QFETCH(QString, script);
    QFETCH(int, state);
    QFETCH(QString, reason);
    auto manager = makeManager();
    startDownload(*manager, "evt");
    ScriptedTask *task = m_session->created.first();

    std::optional<DownloadTaskError> error;
    if (script == "error")
        error
            = DownloadTaskError {"NSURLErrorDomain", -1009, "The Internet connection appears to be offline."};
    if (script == "found")
        m_session->packagesOnDisk.insert(task->assetURL(), "/packages/evt-2.pkg");
    if (script == "only finish")
        Q_EMIT m_session->didFinishDownloadingTo(task, "/packages/evt.pkg");
    Q_EMIT m_session->didComplete(task, error);

    QCOMPARE(int(manager->record("evt")->state), state);
    const auto failed = events("Download Failed");
    QCOMPARE(failed.size(), reason.isEmpty() ? 0 : 1);
    if (!reason.isEmpty())
        QCOMPARE(failed.first().value("reason").toString(), reason);
    if (script == "found") {
        QCOMPARE(manager->record("evt")->moviePath, std::optional<QString>("/packages/evt-2.pkg"));
        QCOMPARE(capturedMessages("Download location found on disk").size(), 1);
    }
    if (script == "nothing")
        QCOMPARE(capturedMessages("Download finished without a location").size(), 1);
    // Every outcome leaves exactly one finished breadcrumb.
    QCOMPARE(breadcrumbs("finished"), QStringList {"evt"});
}

void TestDownloadManager::reportsOfReplacedTasksAreIgnored()
{
    auto manager = makeManager();
    startDownload(*manager, "evt");
    // After a delete and a fresh start the old task is replaced, so its reports must not touch the
    // new record, which stays Downloading with no path and keeps the new task.
    ScriptedTask *old = m_session->created.first();
    manager->deleteDownload(*manager->record("evt"));
    startDownload(*manager, "evt");
    ScriptedTask *current = m_session->created.last();
    QVERIFY(old != current);

    Q_EMIT m_session->willDownloadTo(old, "/old.pkg");
    Q_EMIT m_session->didComplete(old, std::nullopt);
    QCOMPARE(manager->record("evt")->state, State::Downloading);
    QVERIFY(!manager->record("evt")->moviePath);
    QCOMPARE(manager->task("evt"), current);

    // A finished task whose record was deleted meanwhile only leaves a message.
    manager->deleteDownload(*manager->record("evt"));
    Q_EMIT m_session->didComplete(current, std::nullopt);
    QCOMPARE(capturedMessages("Download finished without a record").size(), 1);
}

void TestDownloadManager::expiry_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("hoursSinceEnd");
    QTest::addColumn<bool>("removed");
    // A downloaded record and its package go 13 hours after the rental end but stay at 11. The
    // demo-x id, a Failed record and a record without a rental end are never removed.
    QTest::addRow("13 h after the end") << "e" << int(State::Downloaded) << 13 << true;
    QTest::addRow("11 h after the end") << "e" << int(State::Downloaded) << 11 << false;
    QTest::addRow("demo never") << "demo-x" << int(State::Downloaded) << 100 << false;
    QTest::addRow("failed never") << "e" << int(State::Failed) << 100 << false;
    QTest::addRow("no end never") << "e" << int(State::Downloaded) << -1 << false;
}

void TestDownloadManager::expiry()
{
    QFETCH(QString, id);
    QFETCH(int, state);
    QFETCH(int, hoursSinceEnd);
    QFETCH(bool, removed);
    const QString package = m_session->packageFolder() + "/" + id + ".pkg";
    QDir().mkpath(package);
    seed(id, State(state),
        hoursSinceEnd < 0 ? std::nullopt : std::optional(m_now.addSecs(-hoursSinceEnd * 3600LL)));
    m_seeded.last().moviePath = package;
    auto manager = makeManager();
    QCOMPARE(!manager->record(id), removed);
    QCOMPARE(!QFileInfo::exists(package), removed);
}

void TestDownloadManager::progressRules()
{
    auto manager = makeManager();
    startDownload(*manager, "evt");
    // Each pair is a value given and the value stored. Negatives become 0, a lower value after a
    // higher one is ignored (0.2 after 0.3 keeps 0.3), and values above 1 become 1.
    const QList<std::pair<double, double>> steps {{0, 0}, {-0.5, 0}, {0.3, 0.3}, {0.2, 0.3}, {1.2, 1}};
    for (const auto &[value, stored] : steps) {
        manager->setProgress(value, "evt");
        QCOMPARE(manager->progress().value("evt"), stored);
    }
    // Five reports leave one first data breadcrumb.
    QCOMPARE(breadcrumbs("first data"), QStringList {"evt"});
    // Without a live task nothing is stored.
    manager->setProgress(0.5, "nobody");
    QVERIFY(!manager->progress().contains("nobody"));
}

void TestDownloadManager::stallIsReportedOnlyAtZero()
{
    // moving reports 1% before the 150 ms stall delay passes. stuck never reports, so only stuck
    // is reported, and the test allows up to 5 s for that message.
    auto manager = makeManager();
    startDownload(*manager, "stuck");
    startDownload(*manager, "moving");
    // created[0] is the task of stuck; 4096 expected bytes let the report's context show a real
    // figure.
    m_session->created.at(0)->m_expected = 4096;
    manager->setProgress(0.01, "moving");

    QTRY_COMPARE_WITH_TIMEOUT(capturedMessages("Download stuck at 0%").size(), 1, 5000);
    const QJsonObject event = capturedMessages("Download stuck at 0%").first();
    const QJsonObject context = event.value("contexts").toObject().value("download").toObject();
    QCOMPARE(context.value("id").toString(), QStringLiteral("stuck"));
    QCOMPARE(context.value("taskState").toInt(), 0);
    QCOMPARE(context.value("bytesExpected").toInteger(), 4096);
    QCOMPARE(context.value("taskError").toString(), QStringLiteral("none"));
    QCOMPARE(context.value("location").toString(), QStringLiteral("unknown"));
    QCOMPARE(event.value("level").toString(), QStringLiteral("warning"));
    // The watch runs once per start; the moving download never reports.
    QTest::qWait(400);
    QCOMPARE(capturedMessages("Download stuck at 0%").size(), 1);
}

// Three records point outside the package folder: directly, through .. segments, and through a
// symbolic link inside it. Deleting each must drop the record and leave the outside file in place.
void TestDownloadManager::neverRemovesOutsideThePackageFolder()
{
    QTemporaryDir outside;
    QFile precious(outside.filePath("holiday.mov"));
    QVERIFY(precious.open(QIODevice::WriteOnly));
    precious.write("keep me");
    precious.close();
    seed("edited", State::Downloaded);
    m_seeded.last().moviePath = outside.path();
    // Inside by its spelling, outside once resolved.
    seed("dotted", State::Downloaded);
    m_seeded.last().moviePath = m_session->packageFolder() + "/../../" + QFileInfo(outside.path()).fileName();
    QVERIFY(QFile::link(outside.path(), m_session->packageFolder() + "/linked"));
    seed("linked", State::Downloaded);
    m_seeded.last().moviePath = m_session->packageFolder() + "/linked";

    auto manager = makeManager();
    for (const QString id : {"edited", "dotted", "linked"})
        manager->deleteDownload(*manager->record(id));
    QVERIFY(QFileInfo::exists(outside.filePath("holiday.mov")));
    QVERIFY(manager->records().isEmpty());
}

void TestDownloadManager::damageIsKeptAndRepairedInTheService()
{
    // A complete package with a manifest backs film; the folder for other does not exist yet.
    const QString package = m_session->packageFolder() + "/Package-1";
    downloads::PackageManifest manifest;
    manifest.source = QUrl("http://127.0.0.1:9/media/film/hls/master.m3u8");
    manifest.complete = true;
    QVERIFY(QDir().mkpath(package) && downloads::saveManifest(package, manifest));
    seed("film", State::Downloaded);
    m_seeded.last().moviePath = package;
    seed("other", State::Downloaded);
    m_seeded.last().moviePath = m_session->packageFolder() + "/Package-2";
    auto manager = makeManager();

    // What playing finds adds up; a finding that names no file stands for every file.
    manager->markDamaged(package, {"video/00003.ts"});
    // The trailing slash names the same package. video/00003.ts is already recorded and is not
    // added twice, and findings keep the order in which they first came.
    manager->markDamaged(package + "/", {"video/00001.ts", "video/00003.ts"});
    QCOMPARE(manager->record("film")->damagedFiles, (QStringList {"video/00003.ts", "video/00001.ts"}));
    // An empty list marks the whole package and is stored as an empty list; a later single-file
    // finding leaves it whole.
    manager->markDamaged(package, {});
    manager->markDamaged(package, {"audio1/00000.aac"});
    QCOMPARE(manager->record("film")->damagedFiles, QStringList {});
    QVERIFY(!manager->record("other")->isDamaged());
    // Four findings for film produce three messages.
    QCOMPARE(capturedMessages("Download damaged").size(), 3);

    // Kept across a restart.
    m_seeded.clear();
    manager = makeManager();
    // The whole-package mark, an empty list, must survive a reload from the store.
    QCOMPARE(manager->record("film")->damagedFiles, QStringList {});

    // A repair asks the service for the package's files from the address its manifest keeps; the
    // record downloads meanwhile, and asking twice makes one repair.
    manager->repair("film");
    manager->repair("film");
    QCOMPARE(m_session->created.size(), 1);
    ScriptedTask *task = m_session->created.first();
    QCOMPARE(task->assetURL(), manifest.source);
    QVERIFY(task->configuration.repair);
    QCOMPARE(task->configuration.repair->package, package);
    QCOMPARE(task->configuration.repair->files, QStringList {});
    QCOMPARE(task->resumes, 1);
    QCOMPARE(manager->record("film")->state, State::Downloading);

    // A repair that fails is a failed download, which a retry takes up where it stands.
    QSignalSpy failed(manager.get(), &DownloadManager::downloadFailed);
    // The task is set Completed before the error arrives, so the repair ends as a failed download
    // and downloadFailed fires once.
    task->setState(DownloadTask::State::Completed);
    Q_EMIT m_session->didComplete(task, DownloadTaskError {"OrvaneHTTPErrorDomain", 404, "gone"});
    QCOMPARE(manager->record("film")->state, State::Failed);
    QCOMPARE(failed.size(), 1);

    // Without its manifest a package cannot be repaired: that too is a failed download.
    manager->markDamaged(m_session->packageFolder() + "/Package-2", {});
    QVERIFY(!manager->record("other")->isDamaged()); // no such folder
    QVERIFY(QDir().mkpath(m_session->packageFolder() + "/Package-2"));
    // Once the folder exists, the mark sticks even without a manifest. repair then starts no task
    // and fails the record, firing downloadFailed a second time.
    manager->markDamaged(m_session->packageFolder() + "/Package-2", {});
    QVERIFY(manager->record("other")->isDamaged());
    manager->repair("other");
    QCOMPARE(m_session->created.size(), 1);
    QCOMPARE(manager->record("other")->state, State::Failed);
    QCOMPARE(failed.size(), 2);
}

QTEST_GUILESS_MAIN(TestDownloadManager)
#include "tst_downloadmanager.moc"
