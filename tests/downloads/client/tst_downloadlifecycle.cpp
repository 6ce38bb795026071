// The download manager, its session and real service processes together, against the local
// service: cancel, a failure while the app is away, retry and delete, a service that cannot start,
// commands lost with the service, and the log-in start without the app.
#include "CapturedMessages.h"
#include "CrashReporter.h"
#include "DownloadManager.h"
#include "DownloadProtocol.h"
#include "DownloadServiceSession.h"
#include "FetchTestSupport.h"
#include "RecordedUsage.h"
#include "ServiceProcess.h"
#include "TaskWait.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>

#include <csignal>

using namespace orvane;
using namespace orvane::downloads;
using orvane::localservice::Fault;
using orvane::localservice::LocalService;
using State = DownloadRecord::State;

namespace {

using orvane::test::servicePid;

bool alive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// The state a task has in the service's own table on disk, -1 when it is not there.
int storedState(const QString &identifier, const QString &description)
{
    QFile table(ServicePaths::taskTablePath(identifier));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    const QJsonArray tasks = QJsonDocument::fromJson(table.readAll()).object().value("tasks").toArray();
    for (const QJsonValue &t : tasks) {
        const QJsonObject info = t.toObject().value("info").toObject();
        if (info.value("description").toString() == description)
            return info.value("state").toInt();
    }
    return -1;
}

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

qint64 segmentBytesOnDisk(const QString &package)
{
    qint64 total = 0;
    QDirIterator it(package, {"*.ts", "*.ts.part"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

} // namespace

class TestDownloadLifecycle : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cancelMidDownloadLeavesNothing();
    void aFailureWhileAwayIsRetriedFromWhatArrived_data();
    void aFailureWhileAwayIsRetriedFromWhatArrived();
    void aFailureWhileAwayIsDeletedWithItsFiles();
    void aServiceThatCannotStartFailsNewDownloads_data();
    void aServiceThatCannotStartFailsNewDownloads();
    void aCommandLostWithTheServiceIsSentAgain();
    void aServiceArrivingLateReconcilesWaitingRecords();
    void theLogInCommandFinishesWhatWasLeft();
    void aHeldDownloadStartsByItselfAtItsTime();
    void aHeldDownloadIsUndoneOrRefusedOnceItsWindowHasEnded();

private:
    struct App
    {
        std::unique_ptr<DownloadServiceSession> session;
        std::unique_ptr<DownloadManager> manager;
    };
    App openApp(DownloadServiceSession::Options sessionOptions = {}, bool waitForTasks = true);
    QUrl asset(const QString &name) const
    {
        return QUrl(
            m_service->baseURL() + QStringLiteral("/media/") + name + QStringLiteral("/hls/master.m3u8"));
    }
    void start(DownloadManager &manager, const QString &id, const QString &assetName,
        std::optional<QDateTime> notBefore = {}, std::optional<QDateTime> availableUntil = {},
        std::optional<DownloadQuality> quality = {});
    // The program and arguments the installed log-in unit runs, for this test's session.
    QStringList logInCommand() const;
    // Segments of the asset the local service has answered, with the times they were done.
    QList<QDateTime> segmentsServed(const QString &assetName) const;
    // Starts a download that fails, by a segment the server refuses, while no app listens.
    DownloadRecord failWhileAway(const QString &id, const QString &assetName, const QString &refused,
        std::optional<DownloadQuality> quality = {});
    QList<QJsonObject> capturedMessages(const QString &text) const;
    QString packages() const { return ServicePaths::packagesFolder(m_id); }

    std::unique_ptr<LocalService> m_service;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<RecordedUsage> m_usage;
    std::unique_ptr<CrashReporter> m_crash;
    QString m_id;
};

void TestDownloadLifecycle::initTestCase()
{
    m_service = std::make_unique<LocalService>();
    QVERIFY(m_service->start() > 0);
    qputenv("ORVANE_DOWNLOADD_IDLE_MS", "3000");
    qputenv("ORVANE_DOWNLOAD_STALL_MS", "3000");
    qputenv("ORVANE_DOWNLOAD_BACKOFF_MS", "50");
}

void TestDownloadLifecycle::init()
{
    m_service->clearFaults();
    m_dir = std::make_unique<QTemporaryDir>();
    m_usage = std::make_unique<RecordedUsage>(m_dir->filePath("analytics"));
    CrashReporter::Options crash;
    crash.environment = "development";
    crash.storageDir = m_dir->filePath("crash");
    m_crash = std::make_unique<CrashReporter>(crash);
    CrashReporter::setCurrent(m_crash.get());
    m_id = QStringLiteral("test.") + QUuid::createUuid().toString(QUuid::WithoutBraces)
        + QStringLiteral(".downloads");
}

void TestDownloadLifecycle::cleanup()
{
    CrashReporter::setCurrent(nullptr);
    const qint64 pid = servicePid(m_id);
    if (alive(pid))
        ::kill(pid_t(pid), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(!alive(pid), 5000);
    QDir(ServicePaths::dataFolder(m_id)).removeRecursively();
    m_crash.reset();
    m_usage.reset();
}

TestDownloadLifecycle::App TestDownloadLifecycle::openApp(
    DownloadServiceSession::Options sessionOptions, bool waitForTasks)
{
    App app;
    app.session = std::make_unique<DownloadServiceSession>(m_id, sessionOptions);
    DownloadManager::Options options;
    options.storePath = m_dir->filePath("downloads.json");
    options.usage = m_usage->reporter.get();
    app.manager = std::make_unique<DownloadManager>(app.session.get(), options);
    if (waitForTasks && !app.manager->hasReconnected())
        QSignalSpy(app.manager.get(), &DownloadManager::reconnected).wait(20000);
    return app;
}

void TestDownloadLifecycle::start(DownloadManager &manager, const QString &id, const QString &assetName,
    std::optional<QDateTime> notBefore, std::optional<QDateTime> availableUntil,
    std::optional<DownloadQuality> quality)
{
    const QUrl url = asset(assetName);
    const DownloadManager::Playback playback {id, url, QString("asset-" + id)};
    orvane::test::waitFor(manager.start(url, playback, "Film " + id, id, std::nullopt, availableUntil,
        std::nullopt, quality, QString("u-1"), notBefore));
}

QStringList TestDownloadLifecycle::logInCommand() const
{
    QFile unit(qEnvironmentVariable("ORVANE_BINARY_DIR") + "/dist/orvane-downloadd.service");
    if (!unit.open(QIODevice::ReadOnly))
        return {};
    QStringList command;
    for (const QString &line : QString::fromUtf8(unit.readAll()).split('\n')) {
        if (line.startsWith("ExecStart="))
            command = line.mid(10).split(' ', Qt::SkipEmptyParts);
    }
    const qsizetype session = command.indexOf("--session");
    if (session > 0 && session + 1 < command.size())
        command[session + 1] = m_id;
    return command;
}

QList<QDateTime> TestDownloadLifecycle::segmentsServed(const QString &assetName) const
{
    QList<QDateTime> done;
    for (const auto &request : m_service->requests()) {
        if (request.path.startsWith("/media/" + assetName + "/hls/video/") && request.path.endsWith(".ts"))
            done << request.finished;
    }
    return done;
}

QList<QJsonObject> TestDownloadLifecycle::capturedMessages(const QString &text) const
{
    return ::capturedMessages(*m_crash, text);
}

void TestDownloadLifecycle::cancelMidDownloadLeavesNothing()
{
    const QString name = QStringLiteral("synthetic-30-300000");
    m_service->addFault(Fault {.path = "/media/" + name + "/hls/video/*", .bytesPerSecond = 150000});
    App app = openApp();
    std::optional<DownloadTaskError> ended;
    connect(app.session.get(), &BackgroundDownloadSession::didComplete, this,
        [&](DownloadTask *, const std::optional<DownloadTaskError> &error) { ended = error; });
    start(*app.manager, "cancel-me", name);
    QTRY_VERIFY_WITH_TIMEOUT(app.manager->record("cancel-me")->moviePath
            && app.manager->progress().value("cancel-me") > 0
            && fetchtest::bytesOnDisk(*app.manager->record("cancel-me")->moviePath) > 0,
        30000);

    app.manager->cancel("cancel-me");
    QVERIFY(app.manager->records().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(ended.has_value(), 20000);
    QCOMPARE(ended->code, -999);
    // Not one byte of the package is left, and the service forgets the task.
    QTRY_VERIFY_WITH_TIMEOUT(entriesOf(packages()).isEmpty(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(storedState(m_id, "cancel-me"), -1, 10000);
    QVERIFY(capturedMessages("Download finished without a record").isEmpty());
    QCOMPARE(m_usage->events("Download Cancelled").size(), 1);
}

DownloadRecord TestDownloadLifecycle::failWhileAway(const QString &id, const QString &assetName,
    const QString &refused, std::optional<DownloadQuality> quality)
{
    // The refused segment answers late, so everything else has arrived when the download fails.
    m_service->addFault(Fault {.path = "/media/" + assetName + "/hls/video/" + refused,
        .latency = std::chrono::milliseconds(800),
        .status = 404});
    {
        App app = openApp();
        start(*app.manager, id, assetName, {}, {}, quality);
        [&] { QTRY_VERIFY_WITH_TIMEOUT(storedState(m_id, id) == int(TaskState::Running), 20000); }();
    } // the app quits
    [&] { QTRY_VERIFY_WITH_TIMEOUT(storedState(m_id, id) == int(TaskState::Completed), 60000); }();

    App app = openApp();
    std::optional<DownloadRecord> failed;
    [&] {
        QTRY_VERIFY_WITH_TIMEOUT(
            app.manager->record(id) && app.manager->record(id)->state == State::Failed, 20000);
    }();
    failed = app.manager->record(id);
    return failed.value_or(DownloadRecord {});
}

void TestDownloadLifecycle::aFailureWhileAwayIsRetriedFromWhatArrived_data()
{
    QTest::addColumn<bool>("chosenQuality");
    QTest::addRow("the highest quality") << false;
    // Retry names no quality; the record remembers the one chosen, or the package would not fit.
    QTest::addRow("a chosen quality") << true;
}

void TestDownloadLifecycle::aFailureWhileAwayIsRetriedFromWhatArrived()
{
    QFETCH(bool, chosenQuality);
    const QString name = QStringLiteral("synthetic-20-200000");
    const qint64 segmentBytes = 200000;
    std::optional<DownloadQuality> quality;
    if (chosenQuality) {
        QNetworkAccessManager network;
        const QList<DownloadQuality> offered
            = orvane::test::waitFor(DownloadQuality::options(network, asset(name)));
        QCOMPARE(offered.size(), 1);
        quality = offered.first();
    }
    // A folder no task and no record names, left by an earlier run.
    const QString orphan = QDir(packages()).filePath("Package-orphan");
    QVERIFY(QDir().mkpath(orphan));
    QFile(orphan + "/seg00001.ts").open(QIODevice::WriteOnly);

    const DownloadRecord failed = failWhileAway("retry-me", name, "seg00015.ts", quality);
    QVERIFY(!QTest::currentTestFailed());
    // The record learned where the failed package is, although nobody listened when it failed.
    QVERIFY(failed.moviePath);
    QVERIFY(failed.moviePath->startsWith(packages()));
    const qint64 arrived = segmentBytesOnDisk(*failed.moviePath);
    QVERIFY2(arrived >= 10 * segmentBytes, qPrintable(QString::number(arrived)));
    QCOMPARE(m_usage->events("Download Failed").size(), 1);
    QVERIFY(m_usage->events("Download Failed").first().value("reason").toString() != "interrupted");
    // The app told the service what it keeps: the orphan is gone, the failed package stays.
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(orphan), 10000);
    QVERIFY(QFileInfo(*failed.moviePath).isDir());

    m_service->clearFaults();
    const qint64 sentBefore = m_service->bytesSent("/media/" + name + "/hls/video/seg*");
    App app = openApp();
    QVERIFY(app.manager->record("retry-me"));
    app.manager->retry(*app.manager->record("retry-me"));
    start(*app.manager, "retry-me", name);
    QTRY_VERIFY_WITH_TIMEOUT(app.manager->record("retry-me")->state == State::Downloaded, 60000);

    // It went on in the same package and fetched only what was missing.
    const DownloadRecord done = *app.manager->record("retry-me");
    QCOMPARE(done.moviePath, failed.moviePath);
    QCOMPARE(done.peakBitRate, quality ? std::optional(quality->peakBitRate) : std::nullopt);
    const qint64 sentAgain = m_service->bytesSent("/media/" + name + "/hls/video/seg*") - sentBefore;
    QVERIFY2(sentAgain <= 20 * segmentBytes - arrived + segmentBytes,
        qPrintable(QStringLiteral("%1 bytes fetched, %2 had arrived").arg(sentAgain).arg(arrived)));
    QString why;
    QVERIFY2(fetchtest::sameAsServed(*m_service, *done.moviePath, &why), qPrintable(why));
    // Nothing orphaned.
    QCOMPARE(entriesOf(packages()), QStringList {QFileInfo(*done.moviePath).fileName()});
}

void TestDownloadLifecycle::aFailureWhileAwayIsDeletedWithItsFiles()
{
    const DownloadRecord failed = failWhileAway("delete-me", "synthetic-12-100000", "seg00009.ts");
    QVERIFY(!QTest::currentTestFailed());
    QVERIFY(failed.moviePath);
    QVERIFY(QFileInfo(*failed.moviePath).isDir());

    App app = openApp();
    app.manager->deleteDownload(*app.manager->record("delete-me"));
    QVERIFY(app.manager->records().isEmpty());
    QCOMPARE(entriesOf(packages()), QStringList {});
}

void TestDownloadLifecycle::aServiceThatCannotStartFailsNewDownloads_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<QString>("reason");
    QTest::addRow("missing") << "/nonexistent/orvane-downloadd" << 10000 << "";
    QTest::addRow("never answers") << "/bin/true" << 1500 << "it did not answer within 1.5 seconds";
}

void TestDownloadLifecycle::aServiceThatCannotStartFailsNewDownloads()
{
    QFETCH(QString, program);
    QFETCH(int, timeoutMs);
    QFETCH(QString, reason);
    // A download that was running when the app last quit.
    DownloadRecord running;
    running.rentalId = "left-running";
    running.slug = running.title = "left-running";
    running.state = State::Downloading;
    QVERIFY(DownloadStore(m_dir->filePath("downloads.json")).save({running}));

    DownloadServiceSession::Options options;
    options.servicePath = program;
    options.startTimeout = std::chrono::milliseconds(timeoutMs);
    App app = openApp(options, false);
    std::optional<DownloadTaskError> ended;
    connect(app.session.get(), &BackgroundDownloadSession::didComplete, this,
        [&](DownloadTask *, const std::optional<DownloadTaskError> &error) { ended = error; });
    QElapsedTimer clock;
    clock.start();
    start(*app.manager, "new", "synthetic-3-1000");
    QTRY_VERIFY_WITH_TIMEOUT(ended.has_value(), 15000);
    QVERIFY2(clock.elapsed() < 10000 + 1000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY2(ended->description.startsWith("The download service could not start: "),
        qPrintable(ended->description));
    if (!reason.isEmpty())
        QCOMPARE(ended->description, "The download service could not start: " + reason);
    else
        QVERIFY(ended->description.size() > QStringLiteral("The download service could not start: ").size());
    QCOMPARE(app.manager->record("new")->state, State::Failed);
    // Start-up re-adoption waits without harm: the earlier record stays as it was.
    QVERIFY(!app.manager->hasReconnected());
    QCOMPARE(app.manager->record("left-running")->state, State::Downloading);
    QCOMPARE(m_usage->events("Download Failed").size(), 1);
}

void TestDownloadLifecycle::aCommandLostWithTheServiceIsSentAgain()
{
    const QString name = QStringLiteral("synthetic-30-300000");
    m_service->addFault(Fault {.path = "/media/" + name + "/hls/video/*", .bytesPerSecond = 100000});
    DownloadServiceSession session(m_id);
    DownloadTask *task = session.makeAssetDownloadTask(
        DownloadConfiguration {asset(name), "A film", std::nullopt, true, std::nullopt}, "paused-late");
    task->resume();
    QTRY_VERIFY_WITH_TIMEOUT(
        storedState(m_id, "paused-late") == int(TaskState::Running) && task->fractionCompleted() > 0, 20000);

    // The pause goes out to a service that will never read it.
    const qint64 pid = servicePid(m_id);
    ::kill(pid_t(pid), SIGSTOP);
    task->suspend();
    QCoreApplication::processEvents();
    ::kill(pid_t(pid), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(!alive(pid), 5000);

    // The next service starts from its table (running) and still learns of the pause.
    QTRY_VERIFY_WITH_TIMEOUT(alive(servicePid(m_id)) && servicePid(m_id) != pid, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(storedState(m_id, "paused-late"), int(TaskState::Suspended), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(task->state(), DownloadTask::State::Suspended, 5000);

    // Said twice, done once; the answer is the service's state.
    task->resume();
    task->resume();
    QTRY_COMPARE_WITH_TIMEOUT(storedState(m_id, "paused-late"), int(TaskState::Running), 10000);
    QCOMPARE(task->state(), DownloadTask::State::Running);
    task->suspend();
    task->suspend();
    QTRY_COMPARE_WITH_TIMEOUT(storedState(m_id, "paused-late"), int(TaskState::Suspended), 10000);
    QCOMPARE(task->state(), DownloadTask::State::Suspended);

    // A cancel lost the same way still ends the download and removes its package.
    std::optional<DownloadTaskError> ended;
    connect(&session, &BackgroundDownloadSession::didComplete, this,
        [&](DownloadTask *, const std::optional<DownloadTaskError> &error) { ended = error; });
    const qint64 second = servicePid(m_id);
    ::kill(pid_t(second), SIGSTOP);
    task->cancel();
    QCoreApplication::processEvents();
    ::kill(pid_t(second), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(ended.has_value(), 20000);
    QCOMPARE(ended->code, -999);
    QTRY_VERIFY_WITH_TIMEOUT(entriesOf(packages()).isEmpty(), 10000);
}

void TestDownloadLifecycle::aServiceArrivingLateReconcilesWaitingRecords()
{
    const QString name = QStringLiteral("synthetic-20-200000");
    m_service->addFault(Fault {.path = "/media/" + name + "/hls/video/*", .bytesPerSecond = 100000});
    {
        App app = openApp();
        start(*app.manager, "slow", name);
        QTRY_COMPARE_WITH_TIMEOUT(storedState(m_id, "slow"), int(TaskState::Running), 20000);
    } // the app quits; the service goes down with the machine
    const qint64 pid = servicePid(m_id);
    ::kill(pid_t(pid), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(!alive(pid), 5000);
    // A record whose task the service never had.
    QList<DownloadRecord> records = DownloadStore(m_dir->filePath("downloads.json")).load();
    DownloadRecord lost = records.first();
    lost.rentalId = lost.slug = "lost";
    lost.moviePath.reset();
    records << lost;
    QVERIFY(DownloadStore(m_dir->filePath("downloads.json")).save(records));

    // The app starts while no service can be reached: its records wait as they are, also past the
    // time a new download would be failed in.
    DownloadServiceSession::Options unreachable;
    unreachable.servicePath = "/nonexistent/orvane-downloadd";
    unreachable.startTimeout = std::chrono::milliseconds(500);
    App app = openApp(unreachable, false);
    QSignalSpy reconnected(app.manager.get(), &DownloadManager::reconnected);
    QVERIFY(!reconnected.wait(1500));
    QCOMPARE(app.manager->record("slow")->state, State::Downloading);
    QCOMPARE(app.manager->record("lost")->state, State::Downloading);
    // The viewer pauses meanwhile.
    app.manager->pause("slow");

    // Then the service comes (started by the log-in unit, say).
    QProcess service;
    service.setProgram(qEnvironmentVariable("ORVANE_DOWNLOADD"));
    service.setArguments({"serve", "--session", m_id});
    service.start();
    QVERIFY(service.waitForStarted(5000));
    QVERIFY(reconnected.wait(20000));
    QCOMPARE(app.manager->record("slow")->state, State::Downloading);
    QVERIFY(app.manager->task("slow"));
    QCOMPARE(app.manager->record("lost")->state, State::Failed);
    // The pause given while it was away reached it, and the service's word is what shows.
    QTRY_COMPARE_WITH_TIMEOUT(storedState(m_id, "slow"), int(TaskState::Suspended), 10000);
    QCOMPARE(app.manager->pausedIds(), QSet<QString> {"slow"});
    app.manager->resume("slow");
    QTRY_COMPARE_WITH_TIMEOUT(storedState(m_id, "slow"), int(TaskState::Running), 10000);
    QVERIFY(app.manager->pausedIds().isEmpty());
    app.manager.reset();
    app.session.reset();
    service.kill();
    service.waitForFinished(5000);
}

void TestDownloadLifecycle::theLogInCommandFinishesWhatWasLeft()
{
    // The command the installed unit runs at log-in, for this test's session.
    QStringList command = logInCommand();
    QVERIFY(command.size() >= 4);
    QVERIFY(QFileInfo(command.first()).isExecutable());
    QVERIFY(command.contains(m_id));
    const QString program = command.takeFirst();
    QVERIFY(command.contains("--only-if-pending"));

    auto runLogIn = [&](QProcess &process) {
        process.setProgram(program);
        process.setArguments(command);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start();
        return process.waitForStarted(5000);
    };
    // With nothing left to do it leaves at once.
    {
        QProcess idle;
        QVERIFY(runLogIn(idle));
        QVERIFY(idle.waitForFinished(5000));
        QCOMPARE(idle.exitCode(), 0);
        QCOMPARE(servicePid(m_id), 0);
    }

    // A download running when the service was killed, and no app.
    const QString name = QStringLiteral("synthetic-24-200000");
    m_service->addFault(
        Fault {.path = "/media/" + name + "/hls/video/*", .times = 20, .bytesPerSecond = 200000});
    {
        DownloadServiceSession session(m_id);
        DownloadTask *task = session.makeAssetDownloadTask(
            DownloadConfiguration {asset(name), "A film", std::nullopt, true, std::nullopt}, "left");
        task->resume();
        QTRY_VERIFY_WITH_TIMEOUT(task->fractionCompleted() > 0.05, 30000);
    } // the app quits, then the service is killed (a log-out, a reboot)
    const qint64 pid = servicePid(m_id);
    ::kill(pid_t(pid), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(!alive(pid), 5000);
    QCOMPARE(storedState(m_id, "left"), int(TaskState::Running));

    QProcess service;
    QVERIFY(runLogIn(service));
    QTRY_COMPARE_WITH_TIMEOUT(storedState(m_id, "left"), int(TaskState::Completed), 60000);
    // Done and nobody connected: it leaves on its own.
    QVERIFY(service.waitForFinished(30000));
    QCOMPARE(service.exitCode(), 0);

    // The app, when it comes, gets the finish and a complete package.
    DownloadServiceSession later(m_id);
    QString finishedTo;
    std::optional<DownloadTaskError> error {DownloadTaskError {}};
    connect(&later, &BackgroundDownloadSession::didFinishDownloadingTo, this,
        [&](DownloadTask *, const QString &path) { finishedTo = path; });
    connect(&later, &BackgroundDownloadSession::didComplete, this,
        [&](DownloadTask *, const std::optional<DownloadTaskError> &e) { error = e; });
    QTRY_VERIFY_WITH_TIMEOUT(!finishedTo.isEmpty(), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(error, std::nullopt, 5000);
    QString why;
    QVERIFY2(fetchtest::sameAsServed(*m_service, finishedTo, &why), qPrintable(why));
}

void TestDownloadLifecycle::aHeldDownloadStartsByItselfAtItsTime()
{
    const QString name = QStringLiteral("synthetic-6-100000");
    m_service->clearRequests();
    // Held a few seconds: longer than the service's idle time (3 s here), which must not end it.
    const QDateTime notBefore = QDateTime::currentDateTimeUtc().addSecs(6);
    {
        App app = openApp();
        start(*app.manager, "held", name, notBefore, notBefore.addDays(1));
        QCOMPARE(app.manager->record("held")->notBefore, notBefore);
        QCOMPARE(app.manager->record("held")->state, State::Downloading);
        QTRY_COMPARE_WITH_TIMEOUT(storedState(m_id, "held"), int(TaskState::Running), 10000);
    } // the app quits
    // The machine restarts: the service is gone; the log-in start finds the held task pending.
    const qint64 pid = servicePid(m_id);
    ::kill(pid_t(pid), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(!alive(pid), 5000);
    QStringList command = logInCommand();
    QVERIFY(command.contains("--only-if-pending"));
    QProcess service;
    service.setProgram(command.takeFirst());
    service.setArguments(command);
    service.setStandardOutputFile(QProcess::nullDevice());
    service.start();
    QVERIFY(service.waitForStarted(5000));

    // With no app, it starts the download at its time and finishes it.
    QTRY_COMPARE_WITH_TIMEOUT(storedState(m_id, "held"), int(TaskState::Completed), 60000);
    QCOMPARE(service.state(), QProcess::Running);
    const QList<QDateTime> served = segmentsServed(name);
    QVERIFY(!served.isEmpty());
    for (const QDateTime &done : served)
        QVERIFY2(done >= notBefore, qPrintable(done.toString(Qt::ISODateWithMs)));
    // Then, with nothing left to hold, it leaves.
    QVERIFY(service.waitForFinished(30000));
    QCOMPARE(service.exitCode(), 0);

    // The app, when it comes, has the film.
    App app = openApp();
    QTRY_COMPARE_WITH_TIMEOUT(app.manager->record("held")->state, State::Downloaded, 20000);
    QString why;
    QVERIFY2(
        fetchtest::sameAsServed(*m_service, *app.manager->record("held")->moviePath, &why), qPrintable(why));
}

void TestDownloadLifecycle::aHeldDownloadIsUndoneOrRefusedOnceItsWindowHasEnded()
{
    const QString name = QStringLiteral("synthetic-3-1000");
    m_service->clearRequests();
    App app = openApp();
    QSignalSpy failed(app.manager.get(), &DownloadManager::downloadFailed);

    // Undone: the service forgets it, and leaves once idle although it held something.
    start(*app.manager, "undone", name, QDateTime::currentDateTimeUtc().addSecs(3600));
    QTRY_COMPARE_WITH_TIMEOUT(storedState(m_id, "undone"), int(TaskState::Running), 10000);
    app.manager->cancel("undone");
    QVERIFY(!app.manager->record("undone"));
    QTRY_COMPARE_WITH_TIMEOUT(storedState(m_id, "undone"), -1, 10000);

    // Its viewing window ends before its time comes (the machine was off): it fails, unfetched.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    start(*app.manager, "too-late", name, now.addSecs(3), now.addSecs(2));
    QVERIFY(failed.wait(20000));
    QCOMPARE(failed.last().at(0).toString(), QStringLiteral("too-late"));
    QCOMPARE(failed.last().at(1).toString(),
        QStringLiteral("The viewing window ended before the download could start"));
    QCOMPARE(app.manager->record("too-late")->state, State::Failed);
    QVERIFY(segmentsServed(name).isEmpty());

    // Nothing held any more and the app gone: the service leaves.
    const qint64 pid = servicePid(m_id);
    app.manager.reset();
    app.session.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!alive(pid), 20000);
}

QTEST_GUILESS_MAIN(TestDownloadLifecycle)
#include "tst_downloadlifecycle.moc"
