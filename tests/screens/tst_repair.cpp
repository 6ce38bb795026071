#include "ContentView.h"
#include "DownloadProtocol.h"
#include "DownloadServiceSession.h"
#include "DownloadStore.h"
#include "FetchTestSupport.h"
#include "LocalService.h"
#include "RecordedUsage.h"
#include "ServiceProcess.h"
#include "TaskWait.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <csignal>

using namespace orvane;
namespace ls = orvane::localservice;

// A downloaded film damaged on disk, with real parts: the download service and the local
// service's media host, libmpv, the download records on disk. Playing finds the damage, the card
// offers a repair, the repair fetches only the damaged file, and the film plays to its end.
class TestRepair : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void aDamagedFilmIsFoundRepairedAndPlaysToTheEnd();
};

void TestRepair::aDamagedFilmIsFoundRepairedAndPlaysToTheEnd()
{
    QTemporaryDir dir;
    ls::LocalService service;
    QVERIFY(service.start() != 0);
    RecordedUsage recorded(dir.filePath("analytics"));

    const QString identifier
        = "org.orvane.repair." + QUuid::createUuid().toString(QUuid::Id128) + ".downloads";
    downloads::DownloadServiceSession session(identifier);
    DownloadManager::Options managerOptions;
    managerOptions.storePath = dir.filePath("downloads.json");
    managerOptions.usage = recorded.reporter.get();
    DownloadManager manager(&session, managerOptions);
    // No picture, no sound, no clock: the film is read as fast as it decodes.
    PlayerController player(
        MediaPlayer::Options {"null", "null", 1.0, {{"untimed", "yes"}, {"ao-null-untimed", "yes"}}},
        recorded.reporter.get());

    ContentView::Dependencies dependencies;
    dependencies.api.bundle
        = Bundle({{"CFBundleIdentifier", "com.orvane.mac.dev"}, {"OrvaneAPIURL", service.apiURL().toString()},
            {"OrvaneMediaBaseURL", service.mediaBaseURL().toString()},
            {"OrvaneImageBaseURL", service.imageBaseURL().toString()}});
    dependencies.api.keychainService
        = "org.orvane.repair." + QUuid::createUuid().toString(QUuid::Id128) + ".session";
    dependencies.api.usage = recorded.reporter.get();
    dependencies.usage = recorded.reporter.get();
    ContentView view(dependencies);
    view.setDownloadManager(&manager);
    view.setPlayerController(&player);

    // A finished download.
    const QString id = "evt-repair";
    const QUrl source(service.baseURL() + "/media/sample-ts/hls/master.m3u8");
    // Named, not temporaries: g++ 12 destroys temporaries passed to a coroutine twice.
    const DownloadManager::Playback playback {id, source, std::nullopt};
    const QString title = "The Long Quiet";
    orvane::test::waitFor(manager.start(
        source, playback, title, id, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    QTRY_COMPARE_WITH_TIMEOUT(int(manager.record(id)->state), int(DownloadRecord::State::Downloaded), 90000);
    const QString package = *manager.record(id)->moviePath;

    // One segment rots on disk: same size, other bytes.
    const QString segment = "video/00001.ts";
    QUrl segmentSource;
    const auto manifest = downloads::loadManifest(package);
    QVERIFY(manifest);
    for (const auto &file : manifest->files) {
        if (file.path == segment)
            segmentSource = file.url;
    }
    QVERIFY(segmentSource.isValid());
    {
        QFile file(QDir(package).filePath(segment));
        QVERIFY(file.open(QIODevice::ReadWrite) && file.seek(file.size() / 2));
        QVERIFY(file.write(QByteArray(4096, '\x5a')) == 4096);
    }

    // Playing finds it: the player names the way out, and the record keeps the damage, on disk.
    view.handleRecordAction(id, "play");
    QTRY_COMPARE_WITH_TIMEOUT(player.errorMessage().value_or(QString()),
        QStringLiteral("Part of the film is damaged. Use Repair on its card."), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(manager.record(id)->isDamaged(), 30000);
    QCOMPARE(*manager.record(id)->damagedFiles, QStringList {segment});
    QCOMPARE(DownloadStore(managerOptions.storePath).load().first().damagedFiles, QStringList {segment});
    player.stop();

    // Repair: only the damaged file is fetched again, and the film is ready once more.
    service.clearRequests();
    view.handleRecordAction(id, "repair");
    QCOMPARE(int(manager.record(id)->state), int(DownloadRecord::State::Downloading));
    QTRY_COMPARE_WITH_TIMEOUT(int(manager.record(id)->state), int(DownloadRecord::State::Downloaded), 60000);
    QVERIFY(!manager.record(id)->isDamaged());
    QCOMPARE(*manager.record(id)->moviePath, package);
    QStringList fetched;
    for (const auto &request : service.requests())
        fetched << request.path;
    QCOMPARE(fetched, QStringList {segmentSource.path()});
    QString why;
    QVERIFY2(fetchtest::sameAsServed(service, package, &why), qPrintable(why));

    // And it plays to its end without a fault.
    QSignalSpy damaged(&player, &PlayerController::packageDamaged);
    view.handleRecordAction(id, "play");
    QVERIFY(player.player()->currentItem());
    QSignalSpy ended(player.player()->currentItem(), &MediaItem::didPlayToEnd);
    QVERIFY(ended.wait(60000));
    QVERIFY(!player.errorMessage());
    QVERIFY(damaged.isEmpty());
    player.stop();

    // Leave no service behind.
    orvane::test::signalService(identifier);
}

QTEST_MAIN(TestRepair)
#include "tst_repair.moc"
