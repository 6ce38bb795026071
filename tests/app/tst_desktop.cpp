/*
 * Checks what the app does on the desktop. It keeps the screen awake only while a film plays,
 * answers media-control calls over the session bus, sends notifications for finished or failed
 * downloads while the main window is not in front, and shows running downloads on the launcher.
 * Each test builds a player controller with null outputs and a scripted download session inside a
 * fresh temporary folder. makeIntegration then joins them to the desktop, with hooks that record
 * every request made of the app. Downloads are moved along by emitting the scripted session's
 * signals by hand.
 */
#include "DesktopIntegration.h"
#include "DownloadManager.h"
#include "FakeDesktop.h"
#include "MprisService.h"
#include "PlayerController.h"
#include "RecordedUsage.h"
#include "ScriptedDownloadSession.h"
#include "TaskWait.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace orvane;
using Status = MediaPlayer::TimeControlStatus;
using test::FakeDesktop;

// The app on a desktop: a fake desktop on the private session bus records what the app asks of
// it, and a media-controls client drives the player over the bus as a desktop's would.
class TestDesktop : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void screenStaysAwakeOnlyWhilePlaying();
    void mediaControlsDriveThePlayer();
    void finishedDownloadsAreToldWhileTheWindowIsAway();
    void launcherShowsRunningDownloads();

private:
    void makeIntegration(DownloadManager *downloads = nullptr);
    void load(const QString &name);
    std::unique_ptr<DownloadManager> makeManager();
    ScriptedTask *startDownload(DownloadManager &manager, const QString &id);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<RecordedUsage> m_usage;
    std::unique_ptr<PlayerController> m_controller;
    std::unique_ptr<ScriptedDownloadSession> m_session;
    std::unique_ptr<DesktopIntegration> m_integration;
    // Read by the integration's hook that asks whether the main window is in front.
    bool m_mainWindowActive = false;
    QStringList m_hooks; // what the integration asked of the app
};

// Records the signals a media-controls client hears.
class MprisListener : public QObject
{
    Q_OBJECT
public:
    // Every PropertiesChanged map, in the order it arrived.
    QList<QVariantMap> changes;
    // Every Seeked position, in microseconds, as MPRIS sends it.
    QList<qlonglong> seeks;

public Q_SLOTS:
    void propertiesChanged(const QString &, const QVariantMap &changed, const QStringList &)
    {
        changes << changed;
    }
    void seeked(qlonglong position) { seeks << position; }
};

void TestDesktop::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_usage = std::make_unique<RecordedUsage>(m_dir->filePath(QStringLiteral("analytics")));
    MediaPlayer::Options options;
    // Null outputs let mpv play with no window and no sound device.
    options.videoOutput = QStringLiteral("null");
    options.audioOutput = QStringLiteral("null");
    m_controller = std::make_unique<PlayerController>(options, m_usage->reporter.get());
    // Track choices, analytics and packages all live in the temporary folder, so each test starts
    // clean and leaves nothing behind.
    m_controller->tracks()->setChoicesPath(m_dir->filePath(QStringLiteral("TrackChoices.json")));
    m_session = std::make_unique<ScriptedDownloadSession>(m_dir->filePath(QStringLiteral("packages")));
    m_mainWindowActive = false;
    m_hooks.clear();
}

void TestDesktop::cleanup()
{
    // The integration is destroyed first, because it holds the controller pointer that
    // makeIntegration handed to it.
    m_integration.reset();
    m_controller.reset();
    m_session.reset();
    m_usage.reset();
    m_dir.reset();
}

void TestDesktop::makeIntegration(DownloadManager *downloads)
{
    // The hooks, in order: whether the main window is active, show a download card with an action,
    // raise, and quit. Each one except the first is recorded as text.
    DesktopIntegration::Hooks hooks {[this] { return m_mainWindowActive; },
        [this](const QString &id, const QString &action) {
            m_hooks << QStringLiteral("show %1 %2").arg(id, action);
        },
        [this] { m_hooks << QStringLiteral("raise"); }, [this] { m_hooks << QStringLiteral("quit"); }};
    m_integration = std::make_unique<DesktopIntegration>(
        m_controller.get(), downloads, QStringLiteral("Orvane Test"), hooks);
}

void TestDesktop::load(const QString &name)
{
    // The media files come from the folder named by an environment variable.
    const QUrl asset = QUrl::fromLocalFile(qEnvironmentVariable("ORVANE_PLAYBACK_MEDIA") + u'/' + name);
    m_controller->load(asset, QStringLiteral("The Long Quiet"), std::nullopt, std::nullopt, {});
}

void TestDesktop::screenStaysAwakeOnlyWhilePlaying()
{
    // A desktop with a screen saver and a portal but no notification service, so both ways of
    // keeping the screen awake are watched.
    FakeDesktop desktop({.screenSaver = true, .portal = true, .notifications = false});
    QVERIFY(desktop.isReady());
    makeIntegration();
    MediaPlayer *player = m_controller->player();

    load("good");
    QTRY_COMPARE_WITH_TIMEOUT(player->timeControlStatus(), Status::Playing, 10000);
    // Playing holds one inhibition and one portal request, and the first recorded call carries the
    // app name and a reason.
    QTRY_COMPARE(desktop.activeInhibitions(), 1);
    QTRY_COMPARE(desktop.activePortalRequests(), 1);
    QCOMPARE(desktop.calls().first(), QStringLiteral("Inhibit Orvane Test Playing a film"));

    player->pause();
    // Pausing releases both holds.
    QTRY_COMPARE(desktop.activeInhibitions(), 0);
    QTRY_COMPARE(desktop.activePortalRequests(), 0);
    player->play();
    QTRY_COMPARE(desktop.activeInhibitions(), 1);

    // The end: mpv stands on the last frame, paused.
    player->seek(11.5);
    QTRY_COMPARE_WITH_TIMEOUT(player->timeControlStatus(), Status::Paused, 10000);
    QTRY_COMPARE(desktop.activeInhibitions(), 0);

    // Closing the window stops the film.
    load("good");
    QTRY_COMPARE_WITH_TIMEOUT(player->timeControlStatus(), Status::Playing, 10000);
    QTRY_COMPARE(desktop.activeInhibitions(), 1);
    // After the controller stops, nothing keeps the screen awake.
    m_controller->stop();
    QTRY_COMPARE(desktop.activeInhibitions(), 0);
    QTRY_COMPARE(desktop.activePortalRequests(), 0);

    // A film that fails leaves the screen to sleep.
    load("garbage");
    // Waits for a non-empty error message, then expects both holds to be released.
    QTRY_VERIFY_WITH_TIMEOUT(!m_controller->errorMessage().value_or(QString()).isEmpty(), 10000);
    QTRY_COMPARE(desktop.activeInhibitions(), 0);
    QTRY_COMPARE(desktop.activePortalRequests(), 0);
}

void TestDesktop::mediaControlsDriveThePlayer()
{
    makeIntegration();
    MprisService *mpris = m_integration->mpris();
    QVERIFY(!mpris->serviceName().isEmpty());
    QVERIFY(mpris->serviceName().startsWith(QLatin1String("org.mpris.MediaPlayer2.orvane")));

    // A client of its own on the bus, as a desktop's media controls are.
    QDBusConnection client
        = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("mpris-client"));
    QVERIFY(client.isConnected());
    const QString service = mpris->serviceName();
    const QString path = QStringLiteral("/org/mpris/MediaPlayer2");
    MprisListener listener;
    // Both signals are subscribed to before anything plays, so no change is missed.
    QVERIFY(client.connect(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("PropertiesChanged"), &listener,
        SLOT(propertiesChanged(QString, QVariantMap, QStringList))));
    QVERIFY(client.connect(service, path, QStringLiteral("org.mpris.MediaPlayer2.Player"),
        QStringLiteral("Seeked"), &listener, SLOT(seeked(qlonglong))));
    const auto call
        = [&](const QString &interface, const QString &method, const QVariantList &arguments = {}) {
              QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
              message.setArguments(arguments);
              // The player answers on this thread: wait with the event loop running.
              return client.call(message, QDBus::BlockWithGui, 10000);
          };
    const auto property = [&](const QString &interface, const QString &name) {
        const QDBusMessage reply = call(
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"), {interface, name});
        // Properties.Get answers with the value wrapped in a D-Bus variant, which this unwraps; a
        // failed call gives an invalid QVariant.
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    };
    const QString playerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
    const QString rootInterface = QStringLiteral("org.mpris.MediaPlayer2");

    QCOMPARE(property(rootInterface, "Identity").toString(), QStringLiteral("Orvane Test"));
    QCOMPARE(property(rootInterface, "DesktopEntry").toString(), QStringLiteral("orvane-player"));
    QCOMPARE(property(playerInterface, "PlaybackStatus").toString(), QStringLiteral("Stopped"));
    // Before any film is loaded, CanPlay is false and the status is Stopped.
    QVERIFY(!property(playerInterface, "CanPlay").toBool());

    // An MPEG-TS programme: seeking in fMP4 packages is refused by this ffmpeg's HLS reader,
    // which lands at the end whatever the target.
    m_controller->load(QUrl::fromLocalFile(qEnvironmentVariable("ORVANE_LOCALSERVICE_MEDIA")
                           + QStringLiteral("/assets/sample-ts/hls/master.m3u8")),
        QStringLiteral("The Long Quiet"), std::nullopt, std::nullopt, {});
    QTRY_COMPARE_WITH_TIMEOUT(m_controller->player()->timeControlStatus(), Status::Playing, 10000);
    QTRY_COMPARE(property(playerInterface, "PlaybackStatus").toString(), QStringLiteral("Playing"));
    QVERIFY(property(playerInterface, "CanSeek").toBool());
    QVariantMap metadata;
    // Metadata is polled until it carries a length.
    QTRY_VERIFY((metadata = qdbus_cast<QVariantMap>(property(playerInterface, "Metadata")),
        metadata.contains(QStringLiteral("mpris:length"))));
    QCOMPARE(metadata.value(QStringLiteral("xesam:title")).toString(), QStringLiteral("The Long Quiet"));
    // The length is in microseconds: about ten seconds, give or take 0.2 s.
    QVERIFY(qAbs(metadata.value(QStringLiteral("mpris:length")).toLongLong() - 10'000'000) < 200'000);
    // The track id is needed for SetPosition below, which must name the current film.
    const QDBusObjectPath track
        = qdbus_cast<QDBusObjectPath>(metadata.value(QStringLiteral("mpris:trackid")));
    QVERIFY(!track.path().isEmpty());

    // PlayPause pauses, and the client is told.
    call(playerInterface, QStringLiteral("PlayPause"));
    QTRY_COMPARE(m_controller->player()->timeControlStatus(), Status::Paused);
    QTRY_VERIFY(std::any_of(listener.changes.begin(), listener.changes.end(), [](const QVariantMap &c) {
        return c.value(QStringLiteral("PlaybackStatus")).toString() == QLatin1String("Paused");
    }));
    QCOMPARE(property(playerInterface, "PlaybackStatus").toString(), QStringLiteral("Paused"));

    // SetPosition and Seek move the film and announce where it went.
    call(playerInterface, QStringLiteral("SetPosition"), {QVariant::fromValue(track), qlonglong(5'000'000)});
    // SetPosition is absolute, so 5 s gives one Seeked near 5,000,000.
    QTRY_COMPARE(listener.seeks.size(), 1);
    QVERIFY2(qAbs(listener.seeks.first() - 5'000'000) < 100'000,
        qPrintable(QString::number(listener.seeks.first())));
    QVERIFY(qAbs(property(playerInterface, "Position").toLongLong() - 5'000'000) < 100'000);
    // Seek is relative, so moving 2 s on from about 5 s lands near 7 s.
    call(playerInterface, QStringLiteral("Seek"), {qlonglong(2'000'000)});
    QTRY_COMPARE(listener.seeks.size(), 2);
    QVERIFY(qAbs(listener.seeks.last() - 7'000'000) < 100'000);
    // A position for another film is ignored.
    call(playerInterface, QStringLiteral("SetPosition"),
        {QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/orvane/film/other"))),
            qlonglong(1'000'000)});
    // This blocking PlayPause round trip, together with the wait for Playing, gives a Seeked from
    // the ignored SetPosition time to arrive; the count still stays at two.
    call(playerInterface, QStringLiteral("PlayPause"));
    QTRY_COMPARE(m_controller->player()->timeControlStatus(), Status::Playing);
    QCOMPARE(listener.seeks.size(), 2);

    call(rootInterface, QStringLiteral("Raise"));
    call(rootInterface, QStringLiteral("Quit"));
    // Raise and Quit reach only the hooks, in call order; the test process is not asked to quit.
    QCOMPARE(m_hooks, (QStringList {QStringLiteral("raise"), QStringLiteral("quit")}));

    call(playerInterface, QStringLiteral("Stop"));
    QTRY_COMPARE(property(playerInterface, "PlaybackStatus").toString(), QStringLiteral("Stopped"));
    // Stop unloads the film; it does not merely pause it.
    QCOMPARE(m_controller->player()->currentItem(), nullptr);
    // Drops the named connection, so a later test can open one under the same name.
    QDBusConnection::disconnectFromBus(QStringLiteral("mpris-client"));
}

std::unique_ptr<DownloadManager> TestDesktop::makeManager()
{
    DownloadManager::Options options;
    options.storePath = m_dir->filePath(QStringLiteral("downloads.json"));
    options.usage = m_usage->reporter.get();
    auto manager = std::make_unique<DownloadManager>(m_session.get(), options);
    // Waits up to five seconds for reconnected, unless the manager reports that it has already
    // reconnected.
    if (!manager->hasReconnected())
        QSignalSpy(manager.get(), &DownloadManager::reconnected).wait(5000);
    return manager;
}

ScriptedTask *TestDesktop::startDownload(DownloadManager &manager, const QString &id)
{
    // Port 9 refuses at once: the download starts without looking at the renditions.
    const QUrl asset(QStringLiteral("http://127.0.0.1:9/media/%1/hls/master.m3u8").arg(id));
    // Waits until start finishes; the scripted session's newest task is the one it just made.
    test::waitFor(
        manager.start(asset, {id, asset, QStringLiteral("asset-") + id}, QStringLiteral("Film ") + id, id,
            std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    return m_session->created.last();
}

void TestDesktop::finishedDownloadsAreToldWhileTheWindowIsAway()
{
    FakeDesktop desktop;
    QVERIFY(desktop.isReady());
    auto manager = makeManager();
    makeIntegration(manager.get());

    // Finished while the main window is in front: its card says it, no notification.
    m_mainWindowActive = true;
    // This download completes while the main window is active, so it must produce no notification,
    // which the count of two below confirms.
    ScriptedTask *seen = startDownload(*manager, QStringLiteral("seen"));
    // The successful completion is preceded by its location; the failed download below gets no
    // location.
    Q_EMIT m_session->willDownloadTo(seen, m_dir->filePath(QStringLiteral("packages/seen")));
    Q_EMIT m_session->didComplete(seen, std::nullopt);

    m_mainWindowActive = false;
    ScriptedTask *ready = startDownload(*manager, QStringLiteral("ready"));
    Q_EMIT m_session->willDownloadTo(ready, m_dir->filePath(QStringLiteral("packages/ready")));
    Q_EMIT m_session->didComplete(ready, std::nullopt);
    ScriptedTask *failed = startDownload(*manager, QStringLiteral("failed"));
    // The error's text is expected to appear in the failure notification's body.
    Q_EMIT m_session->didComplete(failed,
        DownloadTaskError {
            QStringLiteral("OrvaneDownloadErrorDomain"), 28, QStringLiteral("The disk is full")});

    QTRY_COMPARE(desktop.notifications().size(), 2);
    const FakeDesktop::Notification done = desktop.notifications().at(0);
    QCOMPARE(done.summary, QStringLiteral("Ready to screen offline"));
    QCOMPARE(done.body, QStringLiteral("Film ready"));
    QCOMPARE(done.appName, QStringLiteral("Orvane Test"));
    QCOMPARE(done.appIcon, QStringLiteral("orvane-player"));
    QCOMPARE(done.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("orvane-player"));
    // Actions come as key and label pairs, so both the key play and its label Play appear.
    QVERIFY(done.actions.contains(QStringLiteral("play")) && done.actions.contains(QStringLiteral("Play")));
    const FakeDesktop::Notification problem = desktop.notifications().at(1);
    QCOMPARE(problem.summary, QStringLiteral("Download failed"));
    QVERIFY(problem.body.contains(QStringLiteral("Film failed")));
    QVERIFY(problem.body.contains(QStringLiteral("The disk is full")));
    QVERIFY(problem.actions.contains(QStringLiteral("retry"))
        && problem.actions.contains(QStringLiteral("Retry")));

    // Actions come back to the card they are about; a click on the notification shows the card.
    desktop.invokeAction(done.id, QStringLiteral("play"));
    // Waits for the first hook, so the order of the recorded calls is settled before the next
    // actions are invoked.
    QTRY_COMPARE(m_hooks.size(), 1);
    desktop.invokeAction(problem.id, QStringLiteral("retry"));
    // The default action is a plain click; it shows the card with an empty action, which is why
    // the expected text below ends in a space.
    desktop.invokeAction(done.id, QStringLiteral("default"));
    // Another application's notification is none of ours.
    desktop.invokeAction(9999, QStringLiteral("play"));
    // Three hooks, not four: the foreign id 9999 was ignored.
    QTRY_COMPARE(m_hooks.size(), 3);
    QCOMPARE(m_hooks,
        (QStringList {QStringLiteral("show ready play"), QStringLiteral("show failed retry"),
            QStringLiteral("show ready ")}));
}

void TestDesktop::launcherShowsRunningDownloads()
{
    FakeDesktop desktop;
    QVERIFY(desktop.isReady());
    auto manager = makeManager();
    makeIntegration(manager.get());
    // Gives the latest launcher update, or a default update when there is none yet.
    const auto last = [&] { return desktop.launcherUpdates().value(desktop.launcherUpdates().size() - 1); };

    ScriptedTask *first = startDownload(*manager, QStringLiteral("a"));
    ScriptedTask *second = startDownload(*manager, QStringLiteral("b"));
    Q_EMIT m_session->didLoadTimeRanges(first, 30, 100);
    Q_EMIT m_session->didLoadTimeRanges(second, 50, 100);
    QTRY_COMPARE(last().properties.value(QStringLiteral("count")).toLongLong(), 2);
    // Progress over the running downloads is (30 + 50) / (100 + 100) = 0.4, which is also the mean
    // of 0.3 and 0.5, read here as 40.
    QTRY_COMPARE(qRound(last().properties.value(QStringLiteral("progress")).toDouble() * 100), 40);
    // The launcher update names the app's desktop entry.
    QCOMPARE(last().appUri, QStringLiteral("application://orvane-player.desktop"));
    QVERIFY(last().properties.value(QStringLiteral("progress-visible")).toBool());
    QVERIFY(last().properties.value(QStringLiteral("count-visible")).toBool());

    // A paused download is not running.
    manager->pause(QStringLiteral("a"));
    // Pausing a leaves b alone: the count becomes 1 and progress becomes 50/100.
    QTRY_COMPARE(last().properties.value(QStringLiteral("count")).toLongLong(), 1);
    QTRY_COMPARE(qRound(last().properties.value(QStringLiteral("progress")).toDouble() * 100), 50);

    Q_EMIT m_session->willDownloadTo(second, m_dir->filePath(QStringLiteral("packages/b")));
    Q_EMIT m_session->didComplete(second, std::nullopt);
    manager->cancel(QStringLiteral("a"));
    Q_EMIT m_session->didComplete(first, DownloadTaskError {QStringLiteral("NSURLErrorDomain"), -999, {}});
    // Once b has completed and a has been cancelled, nothing is running, so both progress and
    // count are hidden.
    QTRY_VERIFY(!last().properties.value(QStringLiteral("progress-visible")).toBool());
    QVERIFY(!last().properties.value(QStringLiteral("count-visible")).toBool());
}

// QTEST_MAIN runs the tests under an application object, and the moc include supplies the
// listener's and the test's slots.
QTEST_MAIN(TestDesktop)
#include "tst_desktop.moc"
