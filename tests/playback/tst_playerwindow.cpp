/*
 * Drives the QML player window view on a real display. For each test, a host ApplicationWindow is
 * built from the inline QML and wraps PlayerWindowView around a PlayerController whose video is
 * drawn by the view while its sound goes nowhere. Tests show and activate the window, act with
 * synthesised mouse and key events, and then check the player's status, the window's visibility
 * and title, items found by object name, and pixels grabbed back from the screen. Usage events
 * queue in a RecordedUsage folder and are counted by event name.
 */
#include "AnalyticsClient.h"
#include "MediaPlayer.h"
#include "PlayerController.h"
#include "PreviewWatermark.h"
#include "RecordedUsage.h"
#include "Usage.h"

#include <QDir>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

#include <memory>

// Links the statically built plugin, so the host QML's Orvane.Playback import resolves.
Q_IMPORT_QML_PLUGIN(Orvane_PlaybackPlugin)

using namespace orvane;
using Status = MediaPlayer::TimeControlStatus;

// The player window's view under a real display (Xvfb): real libmpv drawing through OpenGL, the
// watermark over it, the controls, full screen and closing. The host window is the app's in
// small: the view fills it and the window binds its title and minimum size to the view.
static const char hostWindow[] = R"(
import QtQuick
import QtQuick.Controls
import Orvane.Playback

ApplicationWindow {
    id: window
    required property PlayerController controller
    property int escapesPassedOn: 0
    title: view.windowTitle
    width: 960
    height: 540
    minimumWidth: view.minimumWidth
    minimumHeight: view.minimumHeight
    color: "black"

    Item {
        anchors.fill: parent
        Keys.onEscapePressed: window.escapesPassedOn++
        PlayerWindowView {
            id: view
            objectName: "playerWindowView"
            anchors.fill: parent
            controller: window.controller
            fallbackTitle: "Orvane Test"
        }
    }
}
)";

class TestPlayerWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void showsTheFilmWithTheWatermarkOverIt();
    void aClickOnTheWatermarkReachesTheControls();
    void controlsHideWhenStillAndKeysWork();
    void soundChosenBeforeTheFirstFilmHolds();
    void escapeLeavesFullScreenAndOnlyFullScreen();
    void doubleClickTogglesFullScreenOnly();
    void showsTheErrorLineAndStaysUsable();
    void titleFollowsTheFilm();
    void closingStopsPlaybackOnce();

private:
    static QUrl package(const QString &name);
    void load(
        const QString &name, const std::optional<QDateTime> &start, const std::optional<QString> &email);
    QList<QJsonObject> tracked(const QString &event) const;
    QQuickItem *item(const char *name) const;
    QImage grab() const;
    void showWindow();

    // One engine for the whole run, parented to the test object. Every test's window is created
    // from it.
    QQmlEngine *m_engine = nullptr;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<RecordedUsage> m_recorded;
    std::unique_ptr<PlayerController> m_controller;
    // Owns the window created from the host QML. cleanup resets it before the controller because
    // the view binds to the controller.
    std::unique_ptr<QQuickWindow> m_window;
};

void TestPlayerWindow::initTestCase()
{
    // The video item draws with OpenGL.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    m_engine = new QQmlEngine(this);
    // Lets the engine find QML modules stored under the resource root.
    m_engine->addImportPath(QStringLiteral("qrc:/"));
}

void TestPlayerWindow::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_recorded = std::make_unique<RecordedUsage>(m_dir->filePath(QStringLiteral("analytics")));

    MediaPlayer::Options options; // drawn through the video item
    options.audioOutput = QStringLiteral("null");
    m_controller = std::make_unique<PlayerController>(options, m_recorded->reporter.get());

    QQmlComponent component(m_engine);
    // The URL serves as the component's base and as its name in error messages. The QML itself
    // comes from hostWindow.
    component.setData(hostWindow, QUrl(QStringLiteral("qrc:/tests/HostWindow.qml")));
    QVERIFY2(component.isReady(), qPrintable(component.errorString()));
    // controller is a required property, so it must be supplied at creation; otherwise creation
    // fails.
    QObject *object = component.createWithInitialProperties(
        {{QStringLiteral("controller"), QVariant::fromValue(m_controller.get())}});
    QVERIFY2(object, qPrintable(component.errorString()));
    // qobject_cast gives null if the root is not a window, and the next check then fails.
    m_window.reset(qobject_cast<QQuickWindow *>(object));
    QVERIFY(m_window);
}

void TestPlayerWindow::cleanup()
{
    // Tear down in reverse order of building, with the window first, while the controller it binds
    // to still exists.
    m_window.reset();
    m_controller.reset();
    m_recorded.reset();
    m_dir.reset();
}

QUrl TestPlayerWindow::package(const QString &name)
{
    return QUrl::fromLocalFile(qEnvironmentVariable("ORVANE_PLAYBACK_MEDIA") + QLatin1Char('/') + name);
}

void TestPlayerWindow::load(
    const QString &name, const std::optional<QDateTime> &start, const std::optional<QString> &email)
{
    // Every film uses screening id s-1, so events are told apart by name only.
    m_controller->load(package(name), QStringLiteral("The Long Quiet"), start, email,
        Usage::screening(QStringLiteral("s-1"), QStringLiteral("The Long Quiet"), start));
}

QList<QJsonObject> TestPlayerWindow::tracked(const QString &event) const
{
    QList<QJsonObject> events;
    // Unlike the controller test, messages are not filtered by type, only by event name.
    for (const QJsonObject &message : m_recorded->client->pendingMessages()) {
        if (message.value(QLatin1String("event")).toString() == event)
            events << message;
    }
    return events;
}

QQuickItem *TestPlayerWindow::item(const char *name) const
{
    // Searches the window's object tree by objectName; returns null when nothing matches.
    return m_window->findChild<QQuickItem *>(QLatin1String(name));
}

void TestPlayerWindow::showWindow()
{
    // As the app opens it: shown, raised and active, so that keys reach it.
    m_window->show();
    m_window->requestActivate();
    // Fails the test if the window has not become active within the default wait.
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
}

QImage TestPlayerWindow::grab() const
{
    // What the display shows, read back from the X server.
    return m_window->screen()->grabWindow(m_window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

// The share of a region that is lit: the test pattern is bright nearly everywhere, an empty
// window black with a little text.
static double litShare(const QImage &image, const QRect &region)
{
    // Samples every fourth pixel in both directions and counts those whose grey level is above 40.
    // The loops stop short of bottom() and right(), and an empty region gives 0 instead of
    // dividing by zero.
    int lit = 0, all = 0;
    for (int y = region.top(); y < region.bottom(); y += 4) {
        for (int x = region.left(); x < region.right(); x += 4) {
            lit += qGray(image.pixel(x, y)) > 40;
            ++all;
        }
    }
    return all ? double(lit) / all : 0;
}

static int watermarkPixels(const QImage &image, const QRect &region)
{
    // Counts every pixel in the region, edges included, whose colour is strongly red with low
    // green and blue.
    int count = 0;
    for (int y = region.top(); y <= region.bottom(); ++y) {
        for (int x = region.left(); x <= region.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            count += c.red() > 170 && c.green() < 120 && c.blue() < 120;
        }
    }
    return count;
}

void TestPlayerWindow::showsTheFilmWithTheWatermarkOverIt()
{
    // The screening starts seven hours ahead.
    const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(7 * 3600);
    load("good", start, QStringLiteral("viewer@example.org"));
    showWindow();
    QTRY_COMPARE_WITH_TIMEOUT(m_controller->player()->timeControlStatus(), Status::Playing, 10000);

    QQuickItem *label = item("watermarkLabel");
    QVERIFY(label);
    // The label must show what PreviewWatermark::text gives for the same start and e-mail at the
    // current time.
    QCOMPARE(label->property("text").toString(),
        PreviewWatermark::text(start, QStringLiteral("viewer@example.org"), QDateTime::currentDateTimeUtc()));
    QTRY_COMPARE(label->opacity(), 1.0);

    // Picture: the test pattern fills the frame with many colours; black would mean no video.
    QImage image;
    // Grabs repeatedly until more than 60 percent of the sampled pixels in the top 960x400 area
    // are lit, which leaves time for the first frame to be drawn.
    QTRY_VERIFY_WITH_TIMEOUT((image = grab(), litShare(image, QRect(0, 0, 960, 400)) > 0.6), 10000);
    const QRectF labelRect = label->mapRectToScene(label->boundingRect());
    // Clipped to the grabbed image so the count never reads outside it.
    QVERIFY(watermarkPixels(image, labelRect.toAlignedRect().intersected(image.rect())) > 50);
    const QString artifacts = qEnvironmentVariable("ORVANE_BINARY_DIR") + QStringLiteral("/tests/artifacts");
    QDir().mkpath(artifacts);
    // The image is left in the build's artifacts folder for inspection.
    image.save(artifacts + QStringLiteral("/player-window.png"));
}

void TestPlayerWindow::aClickOnTheWatermarkReachesTheControls()
{
    // Slot 7 puts the watermark in the centre of the picture, away from the control bar.
    const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    load("good", reference.addDays(1), QStringLiteral("viewer@example.org"));
    showWindow();
    auto *watermark = m_window->findChild<PreviewWatermark *>(QStringLiteral("previewWatermark"));
    QVERIFY(watermark);
    // Pins the watermark's clock at a fixed time after the reference, so its spot stays put for
    // the rest of the test.
    watermark->setClock([reference] { return reference.addSecs(7 * 6); });
    QCOMPARE(watermark->spot(), int(PreviewWatermark::Spot::Center));
    QQuickItem *label = item("watermarkLabel");
    QTRY_COMPARE(label->opacity(), 1.0);
    QTRY_COMPARE_WITH_TIMEOUT(m_controller->player()->timeControlStatus(), Status::Playing, 10000);

    const QPoint centre = label->mapToScene(QPointF(label->width() / 2, label->height() / 2)).toPoint();
    // 480, 270 is the middle of the 960x540 window.
    QVERIFY(qAbs(centre.x() - 480) < 10 && qAbs(centre.y() - 270) < 10);
    // A click on the label must reach the controls and pause the film, not be swallowed by the
    // watermark.
    QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, centre);
    QTRY_COMPARE(m_controller->player()->timeControlStatus(), Status::Paused);
    // And a second click plays on.
    QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, centre);
    QTRY_COMPARE(m_controller->player()->timeControlStatus(), Status::Playing);
}

void TestPlayerWindow::controlsHideWhenStillAndKeysWork()
{
    load("good", std::nullopt, std::nullopt);
    showWindow();
    QObject *controls = m_window->findChild<QObject *>(QStringLiteral("playerControls"));
    QVERIFY(controls);
    // A short hide delay, so the bar's hiding is seen within a brief wait.
    controls->setProperty("hideDelay", 300);
    QQuickItem *bar = item("controlBar");
    QTRY_COMPARE_WITH_TIMEOUT(m_controller->player()->timeControlStatus(), Status::Playing, 10000);

    QTest::mouseMove(m_window.get(), QPoint(300, 200));
    QTRY_VERIFY(bar->isVisible());
    // With the pointer still, the bar hides; moving it again brings the bar back.
    QTRY_VERIFY_WITH_TIMEOUT(!bar->isVisible(), 5000);
    QTest::mouseMove(m_window.get(), QPoint(320, 210));
    QTRY_VERIFY(bar->isVisible());

    // Space pauses, and a paused film keeps its controls in view.
    QTest::keyClick(m_window.get(), Qt::Key_Space);
    QTRY_COMPARE(m_controller->player()->timeControlStatus(), Status::Paused);
    // revealed drops once the pointer is still, yet the bar stays visible because the film is
    // paused.
    QTRY_VERIFY(!controls->property("revealed").toBool());
    QVERIFY(bar->isVisible());
    QTest::keyClick(m_window.get(), Qt::Key_Down);
    // One Down press is expected to leave the volume at 90.
    QTRY_COMPARE(m_controller->player()->volume(), 90.0);
    QTest::keyClick(m_window.get(), Qt::Key_Space);
    QTRY_COMPARE(m_controller->player()->timeControlStatus(), Status::Playing);
}

void TestPlayerWindow::soundChosenBeforeTheFirstFilmHolds()
{
    // libmpv is made for the first film; the desktop's media controls may set the sound earlier.
    MediaPlayer *player = m_controller->player();
    QVERIFY(!player->isStarted());
    player->setVolume(40);
    player->setMuted(true);
    load("good", std::nullopt, std::nullopt);
    // Loading starts the player, and the volume and mute set before it must survive that start.
    QVERIFY(player->isStarted());
    showWindow();
    QTRY_COMPARE_WITH_TIMEOUT(player->timeControlStatus(), Status::Playing, 10000);
    QImage image;
    QTRY_VERIFY_WITH_TIMEOUT((image = grab(), litShare(image, QRect(0, 0, 960, 400)) > 0.6), 10000);
    QCOMPARE(player->volume(), 40.0);
    QVERIFY(player->isMuted());
}

void TestPlayerWindow::escapeLeavesFullScreenAndOnlyFullScreen()
{
    load("good", std::nullopt, std::nullopt);
    showWindow();

    // Not in full screen, Escape goes on to whatever is behind the view.
    QTest::keyClick(m_window.get(), Qt::Key_Escape);
    // Outside full screen, Escape reaches the parent Item's handler and bumps the counter.
    QCOMPARE(m_window->property("escapesPassedOn").toInt(), 1);
    QCOMPARE(m_window->visibility(), QWindow::Windowed);

    QTest::keyClick(m_window.get(), Qt::Key_F);
    QTRY_COMPARE(m_window->visibility(), QWindow::FullScreen);
    QTest::keyClick(m_window.get(), Qt::Key_Escape);
    QTRY_COMPARE(m_window->visibility(), QWindow::Windowed);
    // In full screen the view keeps Escape for itself, so the counter stays at 1.
    QCOMPARE(m_window->property("escapesPassedOn").toInt(), 1);
}

void TestPlayerWindow::doubleClickTogglesFullScreenOnly()
{
    load("good", std::nullopt, std::nullopt);
    showWindow();
    QTRY_COMPARE_WITH_TIMEOUT(m_controller->player()->timeControlStatus(), Status::Playing, 10000);
    QObject *controls = m_window->findChild<QObject *>(QStringLiteral("playerControls"));
    // The spy starts once the film is playing, so it sees only changes caused by the double
    // clicks.
    QSignalSpy statusChanges(m_controller->player(), &MediaPlayer::timeControlStatusChanged);

    QTest::mouseDClick(m_window.get(), Qt::LeftButton, {}, QPoint(480, 200));
    QTRY_COMPARE(m_window->visibility(), QWindow::FullScreen);
    // The click that began the double click never plays or pauses on its own.
    QTRY_VERIFY(!controls->property("clickPending").toBool());
    QCOMPARE(m_controller->player()->timeControlStatus(), Status::Playing);

    QTest::mouseDClick(m_window.get(), Qt::LeftButton, {}, QPoint(480, 200));
    QTRY_COMPARE(m_window->visibility(), QWindow::Windowed);
    QTRY_VERIFY(!controls->property("clickPending").toBool());
    QCOMPARE(m_controller->player()->timeControlStatus(), Status::Playing);
    // No status change at all across both double clicks.
    QCOMPARE(statusChanges.count(), 0);
}

void TestPlayerWindow::showsTheErrorLineAndStaysUsable()
{
    load("garbage", std::nullopt, std::nullopt);
    showWindow();
    QQuickItem *line = item("errorLine");
    QVERIFY(line);
    QTRY_VERIFY_WITH_TIMEOUT(line->isVisible(), 10000);
    QCOMPARE(item("errorText")->property("text").toString(),
        QStringLiteral(
            "The film is not in a format that can be played \u2014 play the film again to retry."));
    QCOMPARE(tracked("Playback Failed").size(), 1);

    load("good", std::nullopt, std::nullopt);
    // The error line hides as soon as load is called.
    QVERIFY(!line->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(m_controller->player()->timeControlStatus(), Status::Playing, 10000);
}

void TestPlayerWindow::titleFollowsTheFilm()
{
    showWindow();
    QCOMPARE(m_window->title(), QStringLiteral("Orvane Test"));
    // Before any film, the host bindings give the window the fallback title and the view's minimum
    // size.
    QCOMPARE(m_window->minimumSize(), QSize(640, 360));
    load("good", std::nullopt, std::nullopt);
    QCOMPARE(m_window->title(), QStringLiteral("The Long Quiet"));
}

void TestPlayerWindow::closingStopsPlaybackOnce()
{
    load("good", std::nullopt, std::nullopt);
    showWindow();
    QTRY_COMPARE_WITH_TIMEOUT(tracked("Playback Started").size(), 1, 10000);

    m_window->close();
    // Closing unloads the item; exactly one stop event is expected.
    QTRY_COMPARE(m_controller->player()->currentItem(), nullptr);
    QCOMPARE(tracked("Playback Stopped").size(), 1);
    QCOMPARE(m_controller->player()->timeControlStatus(), Status::Paused);

    // Opening and closing the empty window again sends nothing more.
    showWindow();
    m_window->close();
    QTRY_VERIFY(!m_window->isVisible());
    QCOMPARE(tracked("Playback Stopped").size(), 1);
}

QTEST_MAIN(TestPlayerWindow)
#include "tst_playerwindow.moc"
