#include "ContentView.h"
#include "DownloadProtocol.h"
#include "DownloadServiceSession.h"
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

// The whole road of one screening with real parts: sign in against the local service, download
// the demo film through the download service, pause and resume it, play it from disk, delete it.
class TestRoad : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void downloadPlayAndDelete();
};

void TestRoad::downloadPlayAndDelete()
{
    QTemporaryDir dir;
    ls::LocalService::Options serviceOptions;
    serviceOptions.demo = true;
    ls::LocalService service(serviceOptions);
    QVERIFY(service.start() != 0);

    RecordedUsage recorded(dir.filePath("analytics"));
    UsageReporter &usage = *recorded.reporter;
    const auto events = [&](const QString &name) { return recorded.events(name); };

    const QString identifier = "org.orvane.road." + QUuid::createUuid().toString(QUuid::Id128) + ".downloads";
    downloads::DownloadServiceSession session(identifier);
    DownloadManager::Options managerOptions;
    managerOptions.storePath = dir.filePath("downloads.json");
    managerOptions.usage = &usage;
    DownloadManager manager(&session, managerOptions);
    PlayerController player(MediaPlayer::Options {"null", "null", 4.0, {}}, &usage);

    ContentView::Dependencies dependencies;
    dependencies.api.bundle
        = Bundle({{"CFBundleIdentifier", "com.orvane.mac.dev"}, {"OrvaneAPIURL", service.apiURL().toString()},
            {"OrvaneMediaBaseURL", service.mediaBaseURL().toString()},
            {"OrvaneImageBaseURL", service.imageBaseURL().toString()}});
    dependencies.api.keychainService
        = "org.orvane.road." + QUuid::createUuid().toString(QUuid::Id128) + ".session";
    dependencies.api.usage = &usage;
    dependencies.usage = &usage;
    ContentView view(dependencies);
    view.setDownloadManager(&manager);
    view.setPlayerController(&player);
    QSignalSpy opened(&view, &ContentView::openWindowRequested);

    // Sign in; the demo screening is the last card and can be downloaded at once.
    view.appear();
    view.setEmail(ls::demo::email);
    view.setPassword(ls::demo::password);
    view.signIn();
    orvane::test::waitFor(view.settled());
    QVERIFY(view.isSignedIn());
    const QString demoId = view.listedIds().last();
    QVERIFY(demoId.startsWith("demo-"));
    QVERIFY(view.screenings()->rows().last().state.showsDownloadButton);

    // Choose the lowest quality (loaded as soon as the card showed its button), then download.
    orvane::test::waitFor(view.settled());
    const auto qualities = view.cardQualities(demoId).qualities;
    QVERIFY(!qualities.isEmpty());
    view.selectQuality(demoId, int(qualities.size() - 1));
    view.handleEventAction(demoId, "download");
    orvane::test::waitFor(view.settled());
    QVERIFY(manager.record(demoId));
    QCOMPARE(events("Download Started").size(), 1);
    QCOMPARE(events("Download Started").first().value("quality").toString(), qualities.last().label());

    // Pause and resume while it runs (it may already be done on a fast machine).
    view.handleEventAction(demoId, "pause");
    QVERIFY(manager.pausedIds().contains(demoId));
    view.handleEventAction(demoId, "resume");
    QVERIFY(!manager.pausedIds().contains(demoId));

    QTRY_COMPARE_WITH_TIMEOUT(
        int(manager.record(demoId)->state), int(DownloadRecord::State::Downloaded), 90000);
    const DownloadRecord done = *manager.record(demoId);
    QVERIFY(done.moviePath && QFileInfo(*done.moviePath).isDir());
    QCOMPARE(manager.progress().value(demoId), 1.0);
    QCOMPARE(events("Download Completed").size(), 1);
    QCOMPARE(view.screenings()->rows().last().state.status->text.left(23),
        QStringLiteral("Ready to screen offline"));

    // Play it from disk with the window's default action (Return): the player window is asked
    // for, and the film really starts.
    view.triggerDefaultAction();
    QCOMPARE(opened.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(events("Playback Started").size(), 1, 20000);
    player.stop();
    QTRY_COMPARE_WITH_TIMEOUT(events("Playback Stopped").size(), 1, 5000);

    // Delete after confirming: the package goes, the card offers the download again.
    view.handleEventAction(demoId, "delete");
    view.confirmDelete();
    QVERIFY(!manager.record(demoId));
    QVERIFY(!QFileInfo::exists(*done.moviePath));
    QVERIFY(view.screenings()->rows().last().state.showsDownloadButton);

    // Leave no service behind.
    orvane::test::signalService(identifier);
}

QTEST_MAIN(TestRoad)
#include "tst_road.moc"
