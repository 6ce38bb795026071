/*
 * Drives one screening from sign-in to deletion through the app's windows with simulated mouse and
 * keyboard input, against an in-process LocalService in demo mode. Items are found by objectName
 * in the visual item tree, clicked only once their positions have settled, and brought into view
 * by dragging the list; open menus are read from the popup layer. Along the way the
 * DownloadManager's record and paused set, the player's state and the files on disk are checked.
 * XDG_DATA_HOME and a fresh bundle identifier per run keep each run's files and download service
 * apart.
 */
#include "DownloadProtocol.h"
#include "LocalService.h"
#include "OrvaneApp.h"
#include "ServiceProcess.h"

#include <QFileInfo>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <QtQml/QQmlExtensionPlugin>

#include <csignal>

// Both statically built QML modules are linked so the app's QML can load their types.
Q_IMPORT_QML_PLUGIN(Orvane_AppPlugin)
Q_IMPORT_QML_PLUGIN(Orvane_ScreensPlugin)

using namespace orvane;
namespace ls = orvane::localservice;

// The road of one screening as a viewer travels it, through the app's real windows under a real
// display: typed and clicked, against the local service, with the real download service process
// fetching the film and libmpv playing it.
class TestWindowsRoad : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void signInDownloadPlayAndDelete();

private:
    static QList<QQuickItem *> descendants(QQuickItem *item);
    static QQuickItem *named(QQuickItem *root, const QString &name);
    static QString screeningId(QQuickItem *card);
    static QQuickItem *demoCard(QQuickWindow *window);
    // Wheels the list until the item lies wholly inside the window.
    static bool scrollIntoView(QQuickWindow *window, QQuickItem *item);
    static void click(QQuickWindow *window, QQuickItem *item, Qt::MouseButton button = Qt::LeftButton);
    // The entries of an open menu that can be chosen, top to bottom.
    static QList<QQuickItem *> menuEntries(QQuickWindow *window, QObject *menu);
};

// Depth-first, each parent before its children, over visual child items only; QObject children
// that are not items are not included.
QList<QQuickItem *> TestWindowsRoad::descendants(QQuickItem *item)
{
    QList<QQuickItem *> all;
    for (QQuickItem *child : item->childItems()) {
        all << child;
        all << descendants(child);
    }
    return all;
}

QQuickItem *TestWindowsRoad::named(QQuickItem *root, const QString &name)
{
    // Returns the first visible match in that order, or null; hidden items with the same name are
    // passed over.
    for (QQuickItem *item : descendants(root)) {
        if (item->objectName() == name && item->isVisible())
            return item;
    }
    return nullptr;
}

QString TestWindowsRoad::screeningId(QQuickItem *card)
{
    // A card of the list reads its row through the model's object for it.
    const QVariant row = card->property("card");
    // The row may come as a QObject or as a plain map; an empty string results when neither holds
    // screeningId.
    if (auto *object = row.value<QObject *>())
        return object->property("screeningId").toString();
    return row.toMap().value("screeningId").toString();
}

QQuickItem *TestWindowsRoad::demoCard(QQuickWindow *window)
{
    for (QQuickItem *item : descendants(window->contentItem())) {
        // The first card whose id has the demo- prefix, in tree order, or null while the list has
        // not loaded.
        if (item->objectName() == QLatin1String("screeningCard") && screeningId(item).startsWith("demo-"))
            return item;
    }
    return nullptr;
}

bool TestWindowsRoad::scrollIntoView(QQuickWindow *window, QQuickItem *item)
{
    // At most 20 drags are tried; false is returned if the item is still not wholly inside the
    // window.
    for (int step = 0; step < 20; ++step) {
        const QRectF box = item->mapRectToScene(item->boundingRect());
        if (box.top() >= 0 && box.bottom() <= window->height())
            return true;
        // Drag the page by the pointer in its margin, over the list alone, a little at a time.
        const int direction = box.bottom() > window->height() ? -1 : 1;
        const int x = 8;
        // direction is -1 when the item lies below the window, so the pointer moves up and pulls
        // the content up; in an 800-pixel window the drag runs from y 500 to 300 in 20 steps of 10
        // pixels, 15 ms apart, and the 400 ms pause lets the list come to rest before measuring
        // again.
        const int from = window->height() / 2 - direction * 100;
        QTest::mousePress(window, Qt::LeftButton, {}, QPoint(x, from));
        for (int moved = 10; moved <= 200; moved += 10)
            QTest::mouseMove(window, QPoint(x, from + direction * moved), 15);
        QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(x, from + direction * 200), 15);
        QTest::qWait(400);
    }
    return false;
}

QList<QQuickItem *> TestWindowsRoad::menuEntries(QQuickWindow *window, QObject *menu)
{
    // The menu's contentItem is the ancestor that every entry of this menu has.
    auto *content = qvariant_cast<QQuickItem *>(menu->property("contentItem"));
    QList<QQuickItem *> entries;
    // Popups are not under the content item, so the search starts at its parent when there is one.
    QQuickItem *root
        = window->contentItem()->parentItem() ? window->contentItem()->parentItem() : window->contentItem();
    for (QQuickItem *item : descendants(root)) {
        // Only visible, enabled QQuickMenuItem instances are kept, and only if they lie inside
        // this menu's content.
        if (!item->inherits("QQuickMenuItem") || !item->isVisible() || !item->isEnabled())
            continue;
        for (QQuickItem *up = item->parentItem(); up; up = up->parentItem()) {
            if (up == content) {
                entries << item;
                break;
            }
        }
    }
    // Sorting by scene y gives the on-screen order whatever the tree order.
    std::sort(entries.begin(), entries.end(), [](QQuickItem *a, QQuickItem *b) {
        return a->mapToScene(QPointF()).y() < b->mapToScene(QPointF()).y();
    });
    return entries;
}

void TestWindowsRoad::click(QQuickWindow *window, QQuickItem *item, Qt::MouseButton button)
{
    // Layouts and popups settle over a frame or two: click where the item stays.
    const auto centreOf = [item] { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)); };
    // Each pass requests a frame and waits up to 200 ms for it; the loop ends once the centre is
    // unchanged from the previous frame, after at least one frame, or after 50 frames, and the
    // click goes there.
    QPointF centre = centreOf();
    for (int frames = 0; frames < 50; ++frames) {
        window->update();
        QSignalSpy swapped(window, &QQuickWindow::frameSwapped);
        swapped.wait(200);
        const QPointF now = centreOf();
        if (now == centre && frames > 0)
            break;
        centre = now;
    }
    QTest::mouseClick(window, button, {}, centre.toPoint());
}

void TestWindowsRoad::signInDownloadPlayAndDelete()
{
    QTemporaryDir dir;
    // The app's own files (downloads list, caches) in a folder of this run.
    qputenv("XDG_DATA_HOME", dir.filePath("data").toLocal8Bit());
    ls::LocalService::Options serviceOptions;
    serviceOptions.demo = true;
    ls::LocalService service(serviceOptions);
    QVERIFY(service.start() != 0);

    // A fresh identifier each run; the same string with .downloads appended names the download
    // service signalled at the end.
    const QString identifier = "org.orvane.windowsroad." + QUuid::createUuid().toString(QUuid::Id128);
    auto app = std::make_unique<OrvaneApp>(Bundle(QJsonObject {{"CFBundleIdentifier", identifier},
        {"CFBundleShortVersionString", "2.0"}, {"CFBundleVersion", "5"},
        {"CFBundleDisplayName", "Orvane Road"}, {"OrvaneAPIURL", service.apiURL().toString()},
        {"OrvaneMediaBaseURL", service.mediaBaseURL().toString()},
        {"OrvaneImageBaseURL", service.imageBaseURL().toString()}}));
    app->setQuitHandler([] {});
    app->start();
    QQuickWindow *main = app->window("screenings");
    QVERIFY(main);
    QVERIFY(QTest::qWaitForWindowActive(main, 10000));

    // Sign in: click into each field, type, click "Sign In".
    QQuickItem *emailField = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((emailField = named(main->contentItem(), "emailField")), 20000);
    click(main, emailField);
    // Each character is typed as its own key click into the field the click before focused.
    for (const char c : QByteArray(ls::demo::email))
        QTest::keyClick(main, c);
    click(main, named(main->contentItem(), "passwordField"));
    for (const char c : QByteArray(ls::demo::password))
        QTest::keyClick(main, c);
    QQuickItem *signIn = named(main->contentItem(), "signInButton");
    QVERIFY(signIn);
    QTRY_VERIFY(signIn->isEnabled());
    click(main, signIn);

    // The list comes, the demo screening last; its quality list loads by itself.
    QQuickItem *card = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((card = demoCard(main)), 30000);
    const QString demoId = screeningId(card);
    QQuickItem *chevron = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((chevron = named(card, "qualityChevron")), 30000);
    QVERIFY(scrollIntoView(main, card));

    // Pick the lowest quality in the menu.
    click(main, chevron);
    QObject *menu = card->findChild<QObject *>("qualityMenu");
    QVERIFY(menu);
    QTRY_VERIFY(menu->property("opened").toBool());
    QList<QQuickItem *> entries = menuEntries(main, menu);
    QVERIFY(entries.size() >= 2);
    // The bottom entry is taken as the lowest quality; pressing Down once per entry ends on it,
    // and its first word is what the download title must then show.
    const QString lowest = entries.last()->property("text").toString();
    // The arrow keys walk the open menu; Space picks the entry.
    for (qsizetype i = 0; i < entries.size(); ++i)
        QTest::keyClick(main, Qt::Key_Down);
    QTest::keyClick(main, Qt::Key_Space);
    QTRY_COMPARE(
        named(card, "downloadTitle")->property("text").toString(), "Download " + lowest.section(' ', 0, 0));
    QTRY_VERIFY(!menu->property("visible").toBool());

    // Download, slowly enough to pause and resume it.
    service.addFault({.path = "/media/", .bytesPerSecond = 40000});
    click(main, named(card, "downloadMainPart"));
    DownloadManager *downloads = app->downloadManager();
    QTRY_VERIFY_WITH_TIMEOUT(downloads->record(demoId), 20000);
    QQuickItem *pause = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((pause = named(card, "cardButton_pause")), 20000);
    click(main, pause);
    QTRY_VERIFY_WITH_TIMEOUT(downloads->pausedIds().contains(demoId), 10000);
    QQuickItem *resume = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((resume = named(card, "cardButton_resume")), 10000);
    click(main, resume);
    QTRY_VERIFY_WITH_TIMEOUT(!downloads->pausedIds().contains(demoId), 10000);
    service.clearFaults();
    QTRY_COMPARE_WITH_TIMEOUT(
        int(downloads->record(demoId)->state), int(DownloadRecord::State::Downloaded), 120000);
    // A finished download is a folder at moviePath; a missing path becomes empty and fails the
    // isDir check.
    const QString package = downloads->record(demoId)->moviePath.value_or(QString());
    QVERIFY(QFileInfo(package).isDir());

    // Play: the player window opens and the film plays; closing the window stops it.
    QQuickItem *play = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((play = named(card, "cardButton_play")), 10000);
    QVERIFY(scrollIntoView(main, play));
    click(main, play);
    QQuickWindow *player = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((player = app->window("player")) && player->isVisible(), 10000);
    QVERIFY(QTest::qWaitForWindowExposed(player, 10000));
    MediaPlayer *media = app->playerController()->player();
    QTRY_COMPARE_WITH_TIMEOUT(media->timeControlStatus(), MediaPlayer::TimeControlStatus::Playing, 30000);
    // The player window is titled with the demo film's name.
    QCOMPARE(player->title(), QStringLiteral("The Long Quiet"));
    player->close();
    QTRY_VERIFY(!player->isVisible());
    QTRY_VERIFY(!media->currentItem());

    // Delete from the card's menu, after confirming.
    main->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(main, 10000));
    QVERIFY(scrollIntoView(main, card));
    // The right-click lands 24 pixels below the card's top, on its horizontal centre.
    QTest::mouseClick(main, Qt::RightButton, {}, card->mapToScene(QPointF(card->width() / 2, 24)).toPoint());
    QObject *cardMenu = card->findChild<QObject *>("cardMenu");
    QVERIFY(cardMenu);
    QTRY_VERIFY(cardMenu->property("opened").toBool());
    QQuickItem *deleteEntry = nullptr;
    for (QQuickItem *item : menuEntries(main, cardMenu)) {
        if (item->property("text").toString() == QLatin1String("Delete Download"))
            deleteEntry = item;
    }
    QVERIFY(deleteEntry);
    click(main, deleteEntry);
    QObject *dialog = nullptr;
    // The dialog is a QObject held as a direct child of some item, so each item's direct children
    // are searched until one has it.
    for (QQuickItem *item : descendants(main->contentItem())) {
        if (!dialog)
            dialog = item->findChild<QObject *>("deleteDialog", Qt::FindDirectChildrenOnly);
    }
    QVERIFY(dialog);
    QTRY_VERIFY(dialog->property("opened").toBool());
    QCOMPARE(dialog->property("title").toString(), QStringLiteral("Delete \u201CThe Long Quiet\u201D?"));
    QQuickItem *confirm = nullptr;
    QTRY_VERIFY((confirm = named(main->contentItem(), "confirmDeleteButton")));
    click(main, confirm);
    QTRY_VERIFY(!dialog->property("visible").toBool());
    // Deleting must drop the record, remove the package folder and bring back the card's download
    // button.
    QTRY_VERIFY(!downloads->record(demoId));
    QVERIFY(!QFileInfo::exists(package));
    QTRY_VERIFY_WITH_TIMEOUT(named(card, "downloadMainPart"), 10000);

    // Leave no download service behind.
    app.reset();
    orvane::test::signalService(identifier + ".downloads");
}

QTEST_MAIN(TestWindowsRoad)
#include "tst_windowsroad.moc"
