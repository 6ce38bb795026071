#include "LocalService.h"
#include "MediaPlayer.h"
#include "PlayerController.h"
#include "RecordedUsage.h"

#include <QDir>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

#include <memory>

Q_IMPORT_QML_PLUGIN(Orvane_PlaybackPlugin)

using namespace orvane;
using Kind = MediaTrack::Kind;

// The audio and subtitle menu with real clicks, over a package the download service fetched
// from the local service's programme with German sound and English, German and forced English
// subtitles. What counts is what mpv says it plays.
static const char hostWindow[] = R"(
import QtQuick
import QtQuick.Controls
import Orvane.Playback

ApplicationWindow {
    id: window
    required property PlayerController controller
    width: 960
    height: 540
    color: "black"
    PlayerWindowView {
        anchors.fill: parent
        controller: window.controller
        fallbackTitle: "Orvane Test"
    }
}
)";

class TestTrackMenu : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void choicesPlayAndAreRememberedForTheFilm();
    void noMenuWhenThereIsNothingToChoose();

private:
    void load(const QString &path);
    void click(const char *name);
    // The track of a kind mpv plays now, if any.
    std::optional<MediaTrack> playing(Kind kind) const;

    QQmlEngine *m_engine = nullptr;
    std::unique_ptr<localservice::LocalService> m_service;
    QTemporaryDir m_packages;
    QString m_package;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<RecordedUsage> m_recorded;
    std::unique_ptr<PlayerController> m_controller;
    std::unique_ptr<QQuickWindow> m_window;
};

void TestTrackMenu::initTestCase()
{
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    m_engine = new QQmlEngine(this);
    m_engine->addImportPath(QStringLiteral("qrc:/"));

    m_service = std::make_unique<localservice::LocalService>(localservice::LocalService::Options {});
    QVERIFY(m_service->start() > 0);
    // The download service's one-shot command fetches the programme as the app's downloads do.
    m_package = m_packages.filePath(QStringLiteral("sample"));
    QProcess fetch;
    fetch.setProcessChannelMode(QProcess::MergedChannels);
    fetch.start(qEnvironmentVariable("ORVANE_BINARY_DIR") + QStringLiteral("/bin/orvane-downloadd"),
        {QStringLiteral("fetch"),
            m_service->mediaBaseURL().toString() + QStringLiteral("/sample-fmp4/hls/master.m3u8"),
            QStringLiteral("--into"), m_package});
    QVERIFY(fetch.waitForFinished(90000));
    QVERIFY2(fetch.exitCode() == 0, fetch.readAll().constData());
}

void TestTrackMenu::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_recorded = std::make_unique<RecordedUsage>(m_dir->filePath(QStringLiteral("analytics")));
    MediaPlayer::Options options;
    options.audioOutput = QStringLiteral("null");
    m_controller = std::make_unique<PlayerController>(options, m_recorded->reporter.get());
    m_controller->tracks()->setChoicesPath(m_dir->filePath(QStringLiteral("TrackChoices.json")));
    m_controller->tracks()->setPreferredLanguages({QStringLiteral("en-US")});

    QQmlComponent component(m_engine);
    component.setData(hostWindow, QUrl(QStringLiteral("qrc:/tests/TrackHost.qml")));
    QVERIFY2(component.isReady(), qPrintable(component.errorString()));
    m_window.reset(qobject_cast<QQuickWindow *>(component.createWithInitialProperties(
        {{QStringLiteral("controller"), QVariant::fromValue(m_controller.get())}})));
    QVERIFY(m_window);
    m_window->show();
    m_window->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
}

void TestTrackMenu::cleanup()
{
    m_window.reset();
    m_controller.reset();
    m_recorded.reset();
    m_dir.reset();
}

void TestTrackMenu::load(const QString &path)
{
    m_controller->load(QUrl::fromLocalFile(path), QStringLiteral("Sample"), std::nullopt, std::nullopt, {});
    QTRY_COMPARE_WITH_TIMEOUT(
        m_controller->player()->timeControlStatus(), MediaPlayer::TimeControlStatus::Playing, 15000);
}

// Items of a popup live in the window's overlay, beside the content: search the item tree.
static QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    if (root->objectName() == name)
        return root;
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = findItem(child, name))
            return found;
    }
    return nullptr;
}

void TestTrackMenu::click(const char *name)
{
    QQuickItem *root = m_window->contentItem()->parentItem() ? m_window->contentItem()->parentItem()
                                                             : m_window->contentItem();
    // A popup's items join the tree as it opens.
    QQuickItem *item = nullptr;
    QTRY_VERIFY2(
        (item = findItem(root, QLatin1String(name))) && item->isVisible() && item->width() > 0, name);
    // Inside the menu: once it has opened, laid out and placed.
    QObject *menu = m_window->findChild<QObject *>(QStringLiteral("trackMenu"));
    if (qstrcmp(name, "tracksButton") != 0)
        QTRY_VERIFY(menu->property("opened").toBool() && menu->property("height").toDouble() > 0);
    // Layouts settle over a frame or two after a control appears or the menu fills: click where the
    // item stays, not where it was first placed.
    const auto centreOf = [item] { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)); };
    QPointF centre = centreOf();
    for (int frames = 0; frames < 50; ++frames) {
        m_window->update();
        QSignalSpy swapped(m_window.get(), &QQuickWindow::frameSwapped);
        swapped.wait(200);
        const QPointF now = centreOf();
        if (now == centre && frames > 0)
            break;
        centre = now;
    }
    QTest::mouseClick(m_window.get(), Qt::LeftButton, {}, centre.toPoint());
}

std::optional<MediaTrack> TestTrackMenu::playing(Kind kind) const
{
    m_controller->player()->refreshTracks();
    for (const MediaTrack &track : m_controller->tracks()->tracks()) {
        if (track.kind == kind && track.selected)
            return track;
    }
    return std::nullopt;
}

void TestTrackMenu::choicesPlayAndAreRememberedForTheFilm()
{
    load(m_package);
    // At the start: the default English sound, and with no subtitles chosen the forced English
    // ones show.
    QTRY_VERIFY_WITH_TIMEOUT(playing(Kind::Subtitles).has_value(), 10000);
    QCOMPARE(playing(Kind::Audio).value_or(MediaTrack {}).language, QStringLiteral("en"));
    QVERIFY(playing(Kind::Subtitles).value_or(MediaTrack {}).forced);
    PlayerTracks *tracks = m_controller->tracks();
    QCOMPARE(tracks->audioOptions().size(), 2);
    QCOMPARE(tracks->subtitleOptions().size(), 2); // the forced ones are not a choice
    QVERIFY(tracks->subtitlesOff());

    // German sound: the forced English subtitles go with the English sound.
    click("tracksButton");
    QTRY_VERIFY(m_window->findChild<QObject *>(QStringLiteral("trackMenu"))->property("opened").toBool());
    click("audioChoice1");
    QTRY_COMPARE(playing(Kind::Audio).value_or(MediaTrack {}).language, QStringLiteral("de"));
    QTRY_VERIFY(!playing(Kind::Subtitles));

    click("tracksButton");
    click("subtitlesChoice0");
    QTRY_VERIFY(playing(Kind::Subtitles).has_value());
    QCOMPARE(playing(Kind::Subtitles).value_or(MediaTrack {}).name, QStringLiteral("English"));
    QVERIFY(!playing(Kind::Subtitles).value_or(MediaTrack {}).forced);
    QVERIFY(!tracks->subtitlesOff());

    // The next play of the film starts with the same choice.
    m_controller->stop();
    load(m_package);
    QTRY_VERIFY_WITH_TIMEOUT(playing(Kind::Subtitles).has_value(), 10000);
    QCOMPARE(playing(Kind::Audio).value_or(MediaTrack {}).language, QStringLiteral("de"));
    QCOMPARE(playing(Kind::Subtitles).value_or(MediaTrack {}).name, QStringLiteral("English"));

    // Off again.
    click("tracksButton");
    click("subtitlesOff");
    QTRY_VERIFY(!playing(Kind::Subtitles));
    QVERIFY(tracks->subtitlesOff());
}

void TestTrackMenu::noMenuWhenThereIsNothingToChoose()
{
    load(qEnvironmentVariable("ORVANE_PLAYBACK_MEDIA") + QStringLiteral("/good"));
    QTRY_VERIFY_WITH_TIMEOUT(playing(Kind::Audio).has_value(), 10000);
    QQuickItem *button = m_window->findChild<QQuickItem *>(QStringLiteral("tracksButton"));
    QVERIFY(button);
    QVERIFY(!button->isVisible());
    QVERIFY(!m_controller->tracks()->hasChoices());
}

QTEST_MAIN(TestTrackMenu)
#include "tst_trackmenu.moc"
