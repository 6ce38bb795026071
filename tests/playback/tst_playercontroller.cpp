/*
 * Exercises PlayerController end to end against real libmpv with null video and audio outputs. Its
 * usage events go into a RecordedUsage, whose client queues messages in a temporary folder instead
 * of sending them. Each controller comes from makeController, which injects a clock reading m_now,
 * so watched time moves only when a test adds to m_now and never with wall time. Tests load
 * packages from the folder named by ORVANE_PLAYBACK_MEDIA, drive the player, then read the queued
 * track messages back through tracked() and compare their names, order and properties. A
 * CrashReporter is installed as the current one for each test so that failures can also be checked
 * among its pending events.
 */
#include "AnalyticsClient.h"
#include "CrashReporter.h"
#include "MediaPlayer.h"
#include "PackageManifest.h"
#include "PlayerController.h"
#include "RecordedUsage.h"
#include "Usage.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>

using namespace orvane;
using Status = MediaPlayer::TimeControlStatus;

// The player controller over real libmpv (no picture, no sound) and a real analytics client,
// playing small packages made by make-media.sh.
class TestPlayerController : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void percentReachedRule_data();
    void percentReachedRule();
    void startsOncePerLoadAndCountsOnlyPlayingStretches();
    void loadingAnotherFilmStopsTheFirstBeforeAnythingElse();
    void stoppingAtTheEndReachesAHundredPercent();
    void stopLeavesThePlayerEmptyAndTheErrorLineAlone();
    void nothingIsSentForAFilmThatNeverPlayed();
    void badPackagesShowTheErrorLineOnce_data();
    void badPackagesShowTheErrorLineOnce();
    void thePackageManifestIsChecked_data();
    void thePackageManifestIsChecked();
    void failuresWithoutAReasonUseTheFallbackTexts();
    void aNewLoadClearsTheErrorLine();
    void terminationSendsTheStopEventOnce();
    void playsWithoutAnAnalyticsClient();

private:
    std::unique_ptr<PlayerController> makeController(double speed = 1.0, UsageReporter *usage = nullptr);
    static QUrl package(const QString &name);
    QList<QJsonObject> tracked() const;
    QList<QJsonObject> tracked(const QString &event) const;
    void loadFilm(PlayerController &controller, const QString &name, const QString &screeningId);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<RecordedUsage> m_recorded;
    std::unique_ptr<CrashReporter> m_crashReporter;
    // Seconds returned by the controller's injected clock. Tests add to it by hand to set how long
    // a stretch lasted, and init resets it to 1000 so every test starts from the same reading.
    double m_now = 1000;
};

void TestPlayerController::init()
{
    // A fresh folder for each test, so queued analytics messages and crash reports from one test
    // never show up in the next.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_recorded = std::make_unique<RecordedUsage>(m_dir->filePath(QStringLiteral("analytics")));
    // No project address: reports stay queued in the folder, where the test reads them.
    CrashReporter::Options crashOptions;
    crashOptions.environment = QStringLiteral("development");
    crashOptions.storageDir = m_dir->filePath(QStringLiteral("crashes"));
    m_crashReporter = std::make_unique<CrashReporter>(crashOptions);
    // Installed as the process-wide current reporter, so the controller's failures land in this
    // test's folder.
    CrashReporter::setCurrent(m_crashReporter.get());
    m_now = 1000;
}

void TestPlayerController::cleanup()
{
    // The current reporter is cleared before its object is destroyed, so nothing is left pointing
    // at a deleted reporter.
    CrashReporter::setCurrent(nullptr);
    m_crashReporter.reset();
    m_recorded.reset();
    m_dir.reset();
}

std::unique_ptr<PlayerController> TestPlayerController::makeController(double speed, UsageReporter *usage)
{
    // No picture and no sound. A speed above 1 makes short packages reach their end sooner. When
    // usage is null the recorded reporter is used, so only the last test records elsewhere.
    MediaPlayer::Options options;
    options.videoOutput = QStringLiteral("null");
    options.audioOutput = QStringLiteral("null");
    options.speed = speed;
    auto controller = std::make_unique<PlayerController>(options, usage ? usage : m_recorded->reporter.get());
    controller->setClock([this] { return m_now; });
    return controller;
}

QUrl TestPlayerController::package(const QString &name)
{
    // A name with no package behind it, such as "nowhere", still yields a file URL, just to a path
    // that does not exist.
    return QUrl::fromLocalFile(qEnvironmentVariable("ORVANE_PLAYBACK_MEDIA") + QLatin1Char('/') + name);
}

QList<QJsonObject> TestPlayerController::tracked() const
{
    QList<QJsonObject> events;
    // Only messages whose type is "track" are kept, so other kinds of queued message never inflate
    // the event counts the tests compare.
    for (const QJsonObject &message : m_recorded->client->pendingMessages()) {
        if (message.value(QLatin1String("type")).toString() == QLatin1String("track"))
            events << message;
    }
    return events;
}

QList<QJsonObject> TestPlayerController::tracked(const QString &event) const
{
    QList<QJsonObject> events;
    for (const QJsonObject &message : tracked()) {
        if (message.value(QLatin1String("event")).toString() == event)
            events << message;
    }
    return events;
}

void TestPlayerController::loadFilm(
    PlayerController &controller, const QString &name, const QString &screeningId)
{
    // Every film here has the same title and no screening start or viewer e-mail. Only the
    // screening id differs, and the tests use it to tell one film's events from another's.
    controller.load(package(name), QStringLiteral("The Long Quiet"), std::nullopt, std::nullopt,
        Usage::screening(screeningId, QStringLiteral("The Long Quiet"), std::nullopt));
}

static QJsonObject properties(const QJsonObject &event)
{
    return event.value(QLatin1String("properties")).toObject();
}

void TestPlayerController::percentReachedRule_data()
{
    QTest::addColumn<double>("position");
    QTest::addColumn<double>("duration");
    QTest::addColumn<int>("percent"); // -1: none

    // The rows pin the rule down. The share is floored (11.988 of 12 is 99.9 percent, giving 99).
    // It is clamped to 0..100 (12.09 of 12.011 gives 100, -0.02 gives 0). There is no value when
    // the position is NaN or the duration is NaN, infinite or zero.
    const double nan = std::nan("");
    const double infinity = std::numeric_limits<double>::infinity();
    QTest::addRow("at the end") << 12.0 << 12.0 << 100;
    QTest::addRow("at 99.9 percent") << 11.988 << 12.0 << 99;
    QTest::addRow("halfway") << 6.0 << 12.0 << 50;
    QTest::addRow("a frame past the end") << 12.09 << 12.011 << 100;
    QTest::addRow("before the start") << -0.02 << 12.0 << 0;
    QTest::addRow("no position") << nan << 12.0 << -1;
    QTest::addRow("indefinite duration") << 5.0 << infinity << -1;
    QTest::addRow("duration not a number") << 5.0 << nan << -1;
    QTest::addRow("zero duration") << 0.0 << 0.0 << -1;
}

void TestPlayerController::percentReachedRule()
{
    QFETCH(double, position);
    QFETCH(double, duration);
    QFETCH(int, percent);
    // An empty optional becomes -1, the data column's marker for no value.
    const std::optional<int> reached = percentReached(position, duration);
    QCOMPARE(reached.value_or(-1), percent);
}

void TestPlayerController::startsOncePerLoadAndCountsOnlyPlayingStretches()
{
    auto controller = makeController();
    MediaPlayer *player = controller->player();
    // External playback is off for this controller's player.
    QVERIFY(!player->allowsExternalPlayback());
    // The screening is one day ahead, so the stop event is expected to carry 24.0 hours until the
    // screening.
    const QDateTime start = QDateTime::currentDateTimeUtc().addDays(1);
    controller->load(package("good"), "The Long Quiet", start, QStringLiteral("viewer@example.org"),
        Usage::screening("s-1", "The Long Quiet", start));
    QCOMPARE(controller->title(), QStringLiteral("The Long Quiet"));
    QCOMPARE(controller->screeningStart(), start);
    QCOMPARE(controller->viewerEmail(), QStringLiteral("viewer@example.org"));

    // Three stretches of playing, 10 s, 20 s and 15 s by the controller's clock, with pauses of
    // 70 s and 300 s between them that must not count.
    QTRY_COMPARE(player->timeControlStatus(), Status::Playing);
    m_now += 10;
    player->pause();
    QTRY_COMPARE(player->timeControlStatus(), Status::Paused);
    m_now += 70;
    player->play();
    QTRY_COMPARE(player->timeControlStatus(), Status::Playing);
    m_now += 20;
    player->pause();
    QTRY_COMPARE(player->timeControlStatus(), Status::Paused);
    m_now += 300;
    player->play();
    QTRY_COMPARE(player->timeControlStatus(), Status::Playing);
    m_now += 15;
    controller->stop();

    QCOMPARE(tracked("Playback Started").size(), 1);
    // Minutes are expected to one decimal place: 10 + 20 + 15 = 45 s is 0.75 min, reported as 0.8.
    // The 370 s added while paused count for nothing.
    const QList<QJsonObject> stops = tracked("Playback Stopped");
    QCOMPARE(stops.size(), 1);
    const QJsonObject stopped = properties(stops.first());
    QCOMPARE(stopped.value("minutes_watched").toDouble(), 0.8); // 45 s
    QCOMPARE(stopped.value("screening_id").toString(), QStringLiteral("s-1"));
    QCOMPARE(stopped.value("film_title").toString(), QStringLiteral("The Long Quiet"));
    QCOMPARE(stopped.value("hours_until_screening").toDouble(), 24.0);
    QVERIFY(stopped.contains("percent_reached"));
    // By real time the film has played only briefly, whatever the fake clock says, so its position
    // is nowhere near halfway.
    QVERIFY(stopped.value("percent_reached").toInt() < 50);
    const QJsonObject started = properties(tracked("Playback Started").first());
    // The start event carries exactly the screening properties given to load, with nothing added.
    QCOMPARE(started, QJsonObject::fromVariantMap(Usage::screening("s-1", "The Long Quiet", start)));
}

void TestPlayerController::loadingAnotherFilmStopsTheFirstBeforeAnythingElse()
{
    auto controller = makeController();
    loadFilm(*controller, "good", "first");
    // Waits for the first film's start event, since a film that never played would send no stop.
    QTRY_COMPARE(tracked("Playback Started").size(), 1);
    m_now += 3;

    loadFilm(*controller, "good", "second");
    QTRY_COMPARE(tracked("Playback Started").size(), 2);

    // Exactly three events, in this order. The first film's stop must come before the second
    // film's start, and it carries the first screening id and its 3 s (0.05 min, reported as 0.1).
    const QList<QJsonObject> events = tracked();
    QCOMPARE(events.size(), 3);
    QCOMPARE(events[0].value("event").toString(), QStringLiteral("Playback Started"));
    QCOMPARE(events[1].value("event").toString(), QStringLiteral("Playback Stopped"));
    QCOMPARE(properties(events[1]).value("screening_id").toString(), QStringLiteral("first"));
    QCOMPARE(properties(events[1]).value("minutes_watched").toDouble(), 0.1); // 3 s
    QVERIFY(properties(events[1]).contains("percent_reached"));
    QCOMPARE(events[2].value("event").toString(), QStringLiteral("Playback Started"));
    QCOMPARE(properties(events[2]).value("screening_id").toString(), QStringLiteral("second"));
}

void TestPlayerController::stoppingAtTheEndReachesAHundredPercent()
{
    // Speed 50 lets the package reach its end within the 20 s wait.
    auto controller = makeController(50);
    loadFilm(*controller, "good", "s-1");
    QVERIFY(controller->player()->currentItem());
    // The spy needs the item itself, which must already exist right after load returns.
    QSignalSpy ended(controller->player()->currentItem(), &MediaItem::didPlayToEnd);
    QVERIFY(ended.wait(20000));
    // At the end the player pauses on the last frame.
    QTRY_COMPARE(controller->player()->timeControlStatus(), Status::Paused);
    controller->stop();

    const QList<QJsonObject> stops = tracked("Playback Stopped");
    QCOMPARE(stops.size(), 1);
    // Stopping on the last frame counts as the whole film.
    QCOMPARE(properties(stops.first()).value("percent_reached").toInt(), 100);
    QVERIFY(tracked("Playback Failed").isEmpty());
}

void TestPlayerController::stopLeavesThePlayerEmptyAndTheErrorLineAlone()
{
    auto controller = makeController();
    // The "garbage" package fails to open, so the error line is set before stop is called.
    loadFilm(*controller, "garbage", "s-1");
    QTRY_VERIFY(controller->errorMessage().has_value());
    const auto message = controller->errorMessage();

    controller->stop();
    // stop unloads the item and leaves the player paused, but it keeps both the error text and the
    // title.
    QCOMPARE(controller->player()->currentItem(), nullptr);
    QCOMPARE(controller->player()->timeControlStatus(), Status::Paused);
    QCOMPARE(controller->errorMessage(), message);
    QCOMPARE(controller->title(), QStringLiteral("The Long Quiet"));
}

void TestPlayerController::nothingIsSentForAFilmThatNeverPlayed()
{
    auto controller = makeController();
    // Stop and termination with nothing loaded send no event at all.
    controller->stop();
    controller->applicationWillTerminate();
    QVERIFY(tracked().isEmpty());

    // Loaded but stopped before the player got to play it.
    loadFilm(*controller, "good", "s-1");
    // Stopped straight after load, before the player could start, so neither a start nor a stop is
    // sent.
    controller->stop();
    // A film that fails to open never plays either.
    loadFilm(*controller, "garbage", "s-2");
    QTRY_COMPARE(tracked("Playback Failed").size(), 1);
    controller->stop();
    // The single event is the failure. The failed film sends no stop because it never started.
    QCOMPARE(tracked().size(), 1);
}

void TestPlayerController::badPackagesShowTheErrorLineOnce_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reason");

    // Each row pairs a package with the reason expected in both the failure event and the crash
    // report. The error line then adds a dash and a retry hint to that reason.
    QTest::addRow("no package") << "nowhere"
                                << "The film could not be found on this computer";
    QTest::addRow("unreadable playlist") << "garbage"
                                         << "The film is not in a format that can be played";
    QTest::addRow("missing segment") << "missing-segment"
                                     << "Part of the film is missing";
    QTest::addRow("corrupt segment") << "corrupt"
                                     << "Part of the film is damaged";
    QTest::addRow("truncated segment") << "truncated"
                                       << "Part of the film is damaged";
}

void TestPlayerController::badPackagesShowTheErrorLineOnce()
{
    QFETCH(QString, name);
    QFETCH(QString, reason);

    // Speed 10 lets films that are damaged part-way through reach their end within the 20 s waits.
    auto controller = makeController(10);
    loadFilm(*controller, name, "s-1");
    QTRY_VERIFY_WITH_TIMEOUT(controller->errorMessage().has_value(), 20000);
    QCOMPARE(*controller->errorMessage(), reason + QStringLiteral(" \u2014 play the film again to retry."));

    // Damage inside the film does not stop it: it plays on to its end, where it pauses.
    MediaItem *item = controller->player()->currentItem();
    QVERIFY(item);
    // When the item itself failed to open there is nothing to play on, so the wait for the pause
    // at the end is skipped.
    if (item->status() != MediaItem::Status::Failed)
        QTRY_COMPARE_WITH_TIMEOUT(controller->player()->timeControlStatus(), Status::Paused, 20000);
    // The failure leaves the same item loaded rather than unloading it.
    QCOMPARE(controller->player()->currentItem(), item);

    const QList<QJsonObject> failures = tracked("Playback Failed");
    QCOMPARE(failures.size(), 1);
    QCOMPARE(properties(failures.first()).value("reason").toString(), reason);
    QCOMPARE(properties(failures.first()).value("screening_id").toString(), QStringLiteral("s-1"));
    // One crash report per failure, with its message prefixed by "Playback: ".
    const QList<QJsonObject> reports = m_crashReporter->pendingEvents();
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.first().value("message").toObject().value("formatted").toString(),
        QStringLiteral("Playback: ") + reason);

    // The player is still usable: the next film plays.
    const qsizetype startsBefore = tracked("Playback Started").size();
    loadFilm(*controller, "good", "s-2");
    // load clears the error line at once, before the new film has played.
    QVERIFY(!controller->errorMessage());
    QTRY_COMPARE(tracked("Playback Started").size(), startsBefore + 1);
}

void TestPlayerController::thePackageManifestIsChecked_data()
{
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QString>("damage"); // "", "remove", "truncate" or "spoil" (other bytes, same size)
    QTest::addColumn<QString>("reason"); // how the failure begins; empty: plays without a failure
    QTest::addColumn<QString>("line"); // the error line
    QTest::addColumn<bool>("plays");
    QTest::addColumn<bool>("damaged"); // the package is reported damaged, naming the segment

    // Damaged rows all show this one line instead of the reason plus the retry hint.
    const QString repair = "Part of the film is damaged. Use Repair on its card.";
    QTest::addRow("whole") << true << ""
                           << ""
                           << "" << true << false;
    QTest::addRow("unfinished")
        << false << ""
        << "The film has not finished downloading"
        << "The film has not finished downloading \u2014 play the film again to retry." << false << false;
    QTest::addRow("file gone") << true << "remove"
                               << "Part of the film is missing" << repair << true << true;
    QTest::addRow("file cut short") << true << "truncate"
                                    << "Part of the film is damaged" << repair << true << true;
    // Only its hash shows it; playing may meet the bad bytes first, in words of its own.
    QTest::addRow("bytes spoilt") << true << "spoil"
                                  << "Part of the film" << repair << true << true;
}

void TestPlayerController::thePackageManifestIsChecked()
{
    QFETCH(bool, complete);
    QFETCH(QString, damage);
    QFETCH(QString, reason);
    QFETCH(QString, line);
    QFETCH(bool, plays);
    QFETCH(bool, damaged);

    // A copy of the good package with the manifest a download leaves in it.
    const QString source = package("good").toLocalFile();
    const QString folder = m_dir->filePath("package");
    // Built the way a download leaves it; complete set to false stands for a download that has not
    // finished.
    downloads::PackageManifest manifest;
    manifest.source = QUrl("http://127.0.0.1:9/media/film/hls/master.m3u8");
    manifest.complete = complete;
    QDirIterator files(source, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        const QString relative = QDir(source).relativeFilePath(path);
        QVERIFY(QDir().mkpath(QFileInfo(folder + '/' + relative).absolutePath()));
        QVERIFY(QFile::copy(path, folder + '/' + relative));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Sizes and hashes come from the source files, so they describe the undamaged package.
        const QByteArray sha = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
        // Only media segments (.m4s and .mp4) are listed in the manifest. Playlists are copied but
        // not listed.
        if (relative.endsWith(".m4s") || relative.endsWith(".mp4"))
            manifest.files.append({relative, QUrl(), -1, -1, QFileInfo(path).size(), sha});
    }
    // Saved before any damage is done, so the manifest still records the good size and hash of the
    // segment that is damaged next.
    QVERIFY(downloads::saveManifest(folder, manifest));
    // Every damaged row damages this same segment, and it must be the one named by packageDamaged.
    const QString segment = folder + "/v0/seg004.m4s";
    if (damage == "remove")
        QVERIFY(QFile::remove(segment));
    if (damage == "truncate")
        QVERIFY(QFile::resize(segment, 1000));
    if (damage == "spoil") {
        QFile file(segment);
        // Overwrites 64 bytes in the middle of the file and keeps its size, so only the hash check
        // can catch it.
        QVERIFY(file.open(QIODevice::ReadWrite) && file.seek(file.size() / 2));
        QVERIFY(file.write(QByteArray(64, '\x5a')) == 64);
    }

    auto controller = makeController();
    QSignalSpy reported(controller.get(), &PlayerController::packageDamaged);
    controller->load(QUrl::fromLocalFile(folder), "The Long Quiet", std::nullopt, std::nullopt,
        Usage::screening("s-1", "The Long Quiet", std::nullopt));
    // An unfinished package is refused before it plays, so the wait for Playing applies only to
    // rows that play.
    if (plays)
        QTRY_COMPARE(controller->player()->timeControlStatus(), Status::Playing);
    if (reason.isEmpty()) {
        QVERIFY(!controller->errorMessage());
    } else {
        QTRY_VERIFY(controller->errorMessage().has_value());
        QCOMPARE(*controller->errorMessage(), line);
    }
    if (damaged) {
        QTRY_COMPARE_WITH_TIMEOUT(reported.size(), 1, 20000);
        // packageDamaged carries the package folder first, then the relative paths of the bad
        // segments.
        QCOMPARE(QFileInfo(reported.first().at(0).toString()), QFileInfo(folder));
        QCOMPARE(reported.first().at(1).toStringList(), QStringList {"v0/seg004.m4s"});
    }
    controller->stop();
    // Stopping adds no second damage report.
    QCOMPARE(reported.size(), damaged ? 1 : 0);
    QCOMPARE(tracked("Playback Started").size(), plays ? 1 : 0);
    const QList<QJsonObject> failures = tracked("Playback Failed");
    QCOMPARE(failures.size(), reason.isEmpty() ? 0 : 1);
    if (!reason.isEmpty())
        QVERIFY(properties(failures.first()).value("reason").toString().startsWith(reason));
}

void TestPlayerController::failuresWithoutAReasonUseTheFallbackTexts()
{
    auto controller = makeController();
    loadFilm(*controller, "good", "s-1");
    QTRY_COMPARE(tracked("Playback Started").size(), 1);

    // Empty reasons are injected straight into the item to reach the fallback texts. An
    // interruption and a failure each get their own text and each is tracked as a separate failure
    // event.
    controller->player()->currentItem()->reportFailedToPlayToEnd(QString());
    QCOMPARE(controller->errorMessage(),
        QStringLiteral("Playback interrupted \u2014 play the film again to retry."));
    controller->player()->currentItem()->fail(QString());
    QCOMPARE(
        controller->errorMessage(), QStringLiteral("Playback failed \u2014 play the film again to retry."));

    const QList<QJsonObject> failures = tracked("Playback Failed");
    QCOMPARE(failures.size(), 2);
    QCOMPARE(properties(failures[0]).value("reason").toString(), QStringLiteral("Playback interrupted"));
    QCOMPARE(properties(failures[1]).value("reason").toString(), QStringLiteral("Playback failed"));

    // A failure neither stops nor unloads: the stop event still follows.
    controller->stop();
    QCOMPARE(tracked("Playback Stopped").size(), 1);
}

void TestPlayerController::aNewLoadClearsTheErrorLine()
{
    auto controller = makeController();
    // Two changes are expected: one when the garbage failure sets the line, one when the next load
    // clears it.
    QSignalSpy changes(controller.get(), &PlayerController::errorMessageChanged);
    loadFilm(*controller, "garbage", "s-1");
    QTRY_VERIFY(controller->errorMessage().has_value());
    loadFilm(*controller, "good", "s-2");
    QVERIFY(!controller->errorMessage().has_value());
    QCOMPARE(changes.size(), 2);
    QTRY_COMPARE(controller->player()->timeControlStatus(), Status::Playing);
}

void TestPlayerController::terminationSendsTheStopEventOnce()
{
    auto controller = makeController();
    loadFilm(*controller, "good", "s-1");
    QTRY_COMPARE(tracked("Playback Started").size(), 1);
    // 90 s by the controller's clock, reported as 1.5 minutes.
    m_now += 90;
    controller->applicationWillTerminate();
    const QList<QJsonObject> stops = tracked("Playback Stopped");
    QCOMPARE(stops.size(), 1);
    QCOMPARE(properties(stops.first()).value("minutes_watched").toDouble(), 1.5);
    // The windows closing afterwards stop the player again; nothing more is sent.
    controller->stop();
    QCOMPARE(tracked("Playback Stopped").size(), 1);
    // Expects the upload queue to hold as many entries as the message list once termination has
    // run.
    QCOMPARE(m_recorded->client->pendingUploads().size(), m_recorded->client->pendingMessages().size());
}

void TestPlayerController::playsWithoutAnAnalyticsClient()
{
    // A reporter with no client: load, stop and termination must still work with nothing recorded.
    UsageReporter noAnalytics(nullptr);
    auto controller = makeController(1, &noAnalytics);
    loadFilm(*controller, "good", "s-1");
    QTRY_COMPARE(controller->player()->timeControlStatus(), Status::Playing);
    controller->stop();
    controller->applicationWillTerminate();
    QCOMPARE(controller->player()->currentItem(), nullptr);
}

QTEST_GUILESS_MAIN(TestPlayerController)
#include "tst_playercontroller.moc"
