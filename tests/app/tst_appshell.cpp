/*
 * Drives the real application shell with a fresh app for each test, built from a bundle dictionary
 * whose API address nothing answers. The tests check the screenings window, the player that is
 * made only on demand, single-instance windows, the refresh and quit shortcuts, and which launch
 * arguments are handed on as callback addresses. init starts the app and cleanup destroys it, so
 * no window or handler carries over from one test to the next.
 */
#include "OrvaneApp.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

// Imports the statically linked QML plugins, so that the shell's windows can load their modules.
Q_IMPORT_QML_PLUGIN(Orvane_AppPlugin)
Q_IMPORT_QML_PLUGIN(Orvane_ScreensPlugin)

using orvane::OrvaneApp;

// The app shell under a real display: windows, the menu commands and the hand-off of callbacks.
class TestAppShell : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void startsWithTheScreeningsWindow();
    void playerIsMadeForTheFirstFilmOnly();
    void windowsAreSingleInstance();
    void refreshCommandFollowsThePublishedAction();
    void callbackAddressesAreHandedOn();
    void quitWorksFromEveryWindow_data();
    void quitWorksFromEveryWindow();

private:
    std::unique_ptr<OrvaneApp> m_app;
};

void TestAppShell::init()
{
    // The display name and version fields given here are what the title and version label
    // assertions below expect.
    m_app = std::make_unique<OrvaneApp>(orvane::Bundle({
        {"CFBundleIdentifier", "com.orvane.mac.dev"},
        {"CFBundleShortVersionString", "2.0"},
        {"CFBundleVersion", "5"},
        {"CFBundleDisplayName", "Orvane Test"},
        {"OrvaneAPIURL", "http://127.0.0.1:9/graphql"},
    }));
    m_app->start();
}

void TestAppShell::cleanup()
{
    m_app.reset();
}

void TestAppShell::startsWithTheScreeningsWindow()
{
    QQuickWindow *window = m_app->window("screenings");
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(window->title(), QStringLiteral("Orvane Test"));
    QCOMPARE(window->minimumSize(), QSize(760, 560));
    // A lightness under 0.2 checks that the window opens on a dark background.
    QVERIFY(window->color().lightnessF() < 0.2);

    auto *label = window->findChild<QQuickItem *>("versionLabel");
    QVERIFY(label);
    QCOMPARE(label->property("text").toString(),
        QStringLiteral("Dev build \u00B7 127.0.0.1:9 \u00B7 Version 2.0 (5)"));
    auto *badge = window->findChild<QQuickItem *>("devBadge");
    QVERIFY(badge && badge->isVisible());
    // The version has a place of its own under the content, and can be selected.
    auto *content = window->findChild<QQuickItem *>("screeningsContent");
    QVERIFY(content);
    // Both boxes are mapped into scene coordinates, so they can be compared whatever their parents
    // are.
    const QRectF labelBox = label->mapRectToScene(QRectF(0, 0, label->width(), label->height()));
    const QRectF contentBox = content->mapRectToScene(QRectF(0, 0, content->width(), content->height()));
    QVERIFY2(!labelBox.intersects(contentBox), "the version label covers the window's content");
    QVERIFY(label->property("selectByMouse").toBool());
    // The label keeps at least about 9.5 pixels clear of the window's right edge.
    QVERIFY(labelBox.right() <= window->width() - 9.5);
    QVERIFY(!QGuiApplication::windowIcon().isNull());
}

void TestAppShell::playerIsMadeForTheFirstFilmOnly()
{
    QVERIFY(QTest::qWaitForWindowExposed(m_app->window("screenings")));
    // Neither the player window nor libmpv is made while nobody plays: they cost start-up time
    // and memory that most launches never need.
    QVERIFY(!m_app->window("player"));
    orvane::MediaPlayer *player = m_app->playerController()->player();
    QVERIFY(!player->isStarted());
    QVERIFY(!player->renderLink());
    // What the desktop's media controls set meanwhile is kept for the film.
    player->setVolume(40);
    player->setMuted(true);
    QCOMPARE(player->volume(), 40.0);
    QVERIFY(player->isMuted());
    // Changing the volume or mute state does not start the player.
    QVERIFY(!player->isStarted());
}

void TestAppShell::windowsAreSingleInstance()
{
    QQuickWindow *player = m_app->openWindow("player");
    QVERIFY(player);
    QVERIFY(QTest::qWaitForWindowExposed(player));
    // With no film loaded the player window is named after the application.
    QCOMPARE(player->title(), QStringLiteral("Orvane Test"));
    QVERIFY(player->findChild<QQuickItem *>("playerWindowView"));
    QCOMPARE(player->size(), QSize(960, 540));

    // Opening the window again returns the same window. Closing it only hides it, and reopening
    // shows that same object again.
    QCOMPARE(m_app->openWindow("player"), player);
    player->close();
    QTRY_VERIFY(!player->isVisible());
    QCOMPARE(m_app->openWindow("player"), player);
    QVERIFY(player->isVisible());

    QCOMPARE(m_app->openWindow("screenings"), m_app->window("screenings"));
    // An unknown id gives no window rather than a new one.
    QCOMPARE(m_app->openWindow("nonsense"), nullptr);
    const auto windows = QGuiApplication::topLevelWindows();
    // Counting top-level windows by name confirms that no second player window was made behind the
    // returned pointer.
    QCOMPARE(
        std::count_if(windows.begin(), windows.end(), [](QWindow *w) { return w->objectName() == "player"; }),
        1);
}

void TestAppShell::refreshCommandFollowsThePublishedAction()
{
    QQuickWindow *window = m_app->window("screenings");
    QVERIFY(QTest::qWaitForWindowActive(window));
    auto *commands = m_app->commands();
    QVERIFY(!commands->canRefresh());

    int refreshed = 0;
    // With no published action, the shortcut does nothing.
    QTest::keyClick(window, Qt::Key_R, Qt::ControlModifier);
    QCOMPARE(refreshed, 0);

    auto owner = std::make_unique<QObject>();
    QSignalSpy changed(commands, &orvane::ScreeningsCommands::canRefreshChanged);
    // Publishing ties the action to owner and emits canRefreshChanged exactly once.
    commands->setRefreshScreenings(owner.get(), [&] { ++refreshed; });
    QVERIFY(commands->canRefresh());
    QCOMPARE(changed.count(), 1);

    QTest::keyClick(window, Qt::Key_R, Qt::ControlModifier);
    // QTRY is used because the shortcut may reach the action only through the event loop.
    QTRY_COMPARE(refreshed, 1);

    // Another owner's withdrawal does not take the action away.
    QObject stranger;
    commands->clearRefreshScreenings(&stranger);
    QVERIFY(commands->canRefresh());

    // Destroying the owner withdraws the action, so the shortcut goes quiet again.
    owner.reset();
    QVERIFY(!commands->canRefresh());
    QTest::keyClick(window, Qt::Key_R, Qt::ControlModifier);
    QCOMPARE(refreshed, 1);
}

void TestAppShell::callbackAddressesAreHandedOn()
{
    QSignalSpy callbacks(m_app.get(), &OrvaneApp::callbackURLReceived);
    // Of these three arguments, only the app's own scheme is handed on; the flag and the web
    // address are not.
    m_app->handleArguments(
        {"--verbose", "https://example.test/?jwt=1", "orvane-offline-player://auth?jwt=abc"});
    QCOMPARE(callbacks.count(), 1);
    QCOMPARE(callbacks.first().first().toUrl().query(), QStringLiteral("jwt=abc"));
}

void TestAppShell::quitWorksFromEveryWindow_data()
{
    QTest::addColumn<QString>("windowId");
    QTest::addRow("screenings") << "screenings";
    QTest::addRow("player") << "player";
}

void TestAppShell::quitWorksFromEveryWindow()
{
    QFETCH(QString, windowId);
    int quits = 0;
    // The handler is set before the window opens, so that the shortcut reaches it; it counts
    // instead of ending the test process.
    m_app->setQuitHandler([&] { ++quits; });
    QQuickWindow *window = m_app->openWindow(windowId);
    QVERIFY(QTest::qWaitForWindowActive(window));
    // The application's menu is there, with its Quit command.
    QObject *menuBar = window->findChild<QObject *>("appMenuBar");
    QVERIFY(menuBar);
    QVERIFY(menuBar->property("visible").toBool());

    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    QTRY_COMPARE(quits, 1);
}

// QTEST_MAIN creates the application object that the shell needs, and the moc include supplies the
// metadata for the slots.
QTEST_MAIN(TestAppShell)
#include "tst_appshell.moc"
