#include "ContentView.h"
#include "CrashReporter.h"
#include "LocalService.h"
#include "RecordedUsage.h"
#include "ScriptedDownloadSession.h"
#include "Symbols.h"
#include "TaskWait.h"

#include <QAccessible>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(Orvane_ScreensPlugin)

using namespace orvane;
namespace ls = orvane::localservice;

// The main window's QML faces on a real window, driven by key events, against the local service.
class TestScreensView : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void startScreenWhileTheSessionIsRead();
    void oneReturnStartsOneSignIn();
    void cardTextsStayInsideAtTheMinimumWidth();
    void longCardTextsStayInside();
    void cardsHaveRoundCornersAndASoftShadow();
    void keyboardAndScreenReaderReachEveryControl();

private:
    std::unique_ptr<ContentView> makeView();
    std::unique_ptr<QQuickWindow> show(const QByteArray &qml, const QVariantMap &properties);
    std::unique_ptr<QQuickWindow> showMain(ContentView &view, int width = 760, int height = 560);
    static QList<QQuickItem *> descendants(QQuickItem *item);
    static QList<QQuickItem *> named(QQuickWindow *window, const QString &name);
    static QStringList textsOutside(QQuickItem *card, qreal padding);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ls::LocalService> m_service;
    std::unique_ptr<RecordedUsage> m_usage;
    std::unique_ptr<ScriptedDownloadSession> m_session;
    std::unique_ptr<DownloadManager> m_manager;
    std::unique_ptr<QQmlEngine> m_engine;
    QString m_keychainService;
};

void TestScreensView::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    ls::LocalService::Options options;
    options.demo = true;
    m_service = std::make_unique<ls::LocalService>(options);
    QVERIFY(m_service->start() != 0);
    m_usage = std::make_unique<RecordedUsage>(m_dir->filePath("analytics"));
    m_session = std::make_unique<ScriptedDownloadSession>(m_dir->filePath("packages"));
    DownloadManager::Options managerOptions;
    managerOptions.storePath = m_dir->filePath("downloads.json");
    managerOptions.usage = m_usage->reporter.get();
    m_manager = std::make_unique<DownloadManager>(m_session.get(), managerOptions);
    m_keychainService = "org.orvane.test." + QUuid::createUuid().toString(QUuid::Id128) + ".session";
    m_engine = std::make_unique<QQmlEngine>();
    m_engine->addImportPath("qrc:/");
}

void TestScreensView::cleanup()
{
    m_engine.reset();
    m_manager.reset();
    m_session.reset();
    m_usage.reset();
    m_service.reset();
}

std::unique_ptr<ContentView> TestScreensView::makeView()
{
    ContentView::Dependencies dependencies;
    dependencies.api.bundle
        = Bundle({{"CFBundleIdentifier", "com.orvane.mac"}, {"OrvaneAPIURL", m_service->apiURL().toString()},
            {"OrvaneMediaBaseURL", m_service->mediaBaseURL().toString()},
            {"OrvaneImageBaseURL", m_service->imageBaseURL().toString()}});
    dependencies.api.keychainService = m_keychainService;
    dependencies.api.usage = m_usage->reporter.get();
    dependencies.usage = m_usage->reporter.get();
    auto view = std::make_unique<ContentView>(dependencies);
    view->setDownloadManager(m_manager.get());
    return view;
}

std::unique_ptr<QQuickWindow> TestScreensView::show(const QByteArray &qml, const QVariantMap &properties)
{
    QQmlComponent component(m_engine.get());
    component.setData(qml, QUrl("qrc:/test/Window.qml"));
    if (!component.isReady())
        qWarning() << component.errorString();
    std::unique_ptr<QQuickWindow> window(
        qobject_cast<QQuickWindow *>(component.createWithInitialProperties(properties)));
    if (!window)
        return window;
    window->show();
    window->requestActivate();
    if (!QTest::qWaitForWindowExposed(window.get(), 10000))
        window.reset();
    return window;
}

std::unique_ptr<QQuickWindow> TestScreensView::showMain(ContentView &view, int width, int height)
{
    const QByteArray qml = "import QtQuick\nimport QtQuick.Controls\nimport Orvane.Screens\n"
                           "ApplicationWindow {\n"
                           "  required property ContentView contentView\n"
                           "  width: "
        + QByteArray::number(width) + "; height: " + QByteArray::number(height)
        + "\n"
          "  MainView { anchors.fill: parent; view: contentView }\n}\n";
    return show(qml, {{"contentView", QVariant::fromValue(&view)}});
}

QList<QQuickItem *> TestScreensView::descendants(QQuickItem *item)
{
    QList<QQuickItem *> all;
    for (QQuickItem *child : item->childItems()) {
        all << child;
        all << descendants(child);
    }
    return all;
}

QList<QQuickItem *> TestScreensView::named(QQuickWindow *window, const QString &name)
{
    QList<QQuickItem *> found;
    for (QQuickItem *item : descendants(window->contentItem())) {
        if (item->objectName() == name)
            found << item;
    }
    return found;
}

// Every visible text of a card, with the box it draws in, must lie within the card's padding.
QStringList TestScreensView::textsOutside(QQuickItem *card, qreal padding)
{
    QStringList outside;
    for (QQuickItem *item : descendants(card)) {
        const QString kind = QString::fromLatin1(item->metaObject()->className());
        if (!item->isVisible() || !(kind.startsWith("QQuickText") || kind.startsWith("QQuickLabel")))
            continue;
        const QString text = item->property("text").toString();
        if (text.isEmpty() || item->property("font").value<QFont>().family() == Symbols::fontFamily)
            continue;
        const qreal drawn = std::max(item->width(), item->property("contentWidth").toReal());
        const QRectF box = item->mapRectToItem(card, QRectF(0, 0, drawn, item->height()));
        if (box.left() < padding - 0.5 || box.right() > card->width() - padding + 0.5 || box.top() < -0.5)
            outside << QStringLiteral("\"%1\" at %2..%3 of %4")
                           .arg(text)
                           .arg(box.left())
                           .arg(box.right())
                           .arg(card->width());
    }
    return outside;
}

void TestScreensView::startScreenWhileTheSessionIsRead()
{
    {
        auto first = makeView();
        first->setEmail(ls::demo::email);
        first->setPassword(ls::demo::password);
        first->signIn();
        orvane::test::waitFor(first->settled());
        QVERIFY(first->isSignedIn());
    }
    auto view = makeView();
    auto window = showMain(*view);
    QVERIFY(window);
    // The saved session is still being read: the logo, never the sign-in form.
    QVERIFY(view->isRestoringSession());
    QVERIFY(named(window.get(), "startScreen").first()->isVisible());
    QVERIFY(!!named(window.get(), "emailField").isEmpty());
    bool formShown = false;
    QObject guard;
    connect(window.get(), &QQuickWindow::afterAnimating, &guard,
        [&] { formShown = formShown || !named(window.get(), "emailField").isEmpty(); });
    QTRY_VERIFY_WITH_TIMEOUT(!named(window.get(), "screeningCard").isEmpty(), 20000);
    QVERIFY(!formShown);
    orvane::test::waitFor(view->settled());
}

void TestScreensView::oneReturnStartsOneSignIn()
{
    auto view = makeView();
    auto window = showMain(*view);
    QVERIFY(window);
    QTRY_VERIFY_WITH_TIMEOUT(!named(window.get(), "emailField").isEmpty(), 10000);
    QTRY_VERIFY(window->activeFocusItem());
    const auto type = [&](const QString &text) {
        for (const QChar c : text)
            QTest::keyClick(window.get(), c.toLatin1());
    };
    type(ls::demo::email);
    QTest::keyClick(window.get(), Qt::Key_Tab);
    type("wrong-password");
    QCOMPARE(view->password(), QStringLiteral("wrong-password"));
    // An address the client refuses at once: the sign-in fails before any wait, so a second
    // press handled by the same Return would start a second one.
    view->api()->setGraphqlURL("not an address");
    QTest::keyClick(window.get(), Qt::Key_Return);
    orvane::test::waitFor(view->settled());
    QCOMPARE(m_usage->events("Sign In Failed").size(), 1);
    QVERIFY(view->hasSignInBanner());
}

void TestScreensView::cardTextsStayInsideAtTheMinimumWidth()
{
    auto view = makeView();
    auto window = showMain(*view);
    QVERIFY(window);
    view->setEmail(ls::demo::email);
    view->setPassword(ls::demo::password);
    view->signIn();
    orvane::test::waitFor(view->settled());
    QTRY_VERIFY_WITH_TIMEOUT(!named(window.get(), "screeningCard").isEmpty(), 10000);
    int checked = 0;
    for (QQuickItem *card : named(window.get(), "screeningCard")) {
        if (!card->isVisible())
            continue;
        const qreal padding = card->property("padding").toReal();
        const QStringList outside = textsOutside(card, padding);
        QVERIFY2(outside.isEmpty(), qPrintable(outside.join("\n")));
        ++checked;
    }
    QVERIFY(checked >= 2);
}

void TestScreensView::longCardTextsStayInside()
{
    auto view = makeView();
    // Twice the demo's texts, on a compact card as wide as at the window's minimum width.
    const QString longDate = "Available to download from Sunday, December 13, 4:03 AM New York Time, "
                             "and the same again: Sunday, December 13, 4:03 AM New York Time";
    const QVariantMap card {{"screeningId", "evt-long"},
        {"title", "A Very Long Title For A Film That Goes On And On And On"}, {"isDemo", true},
        {"scheduleText", "Wednesday, December 16, 4:03 AM Germany Time, Wednesday, December 16"},
        {"start", QDateTime::currentDateTimeUtc().addDays(3)}, {"showsCountdown", true}, {"demoHint", ""},
        {"statusText", longDate}, {"statusGlyph", Symbols::glyph("clock")}, {"statusTint", QColor(Qt::white)},
        {"showsProgress", false}, {"progress", 0.0}, {"progressText", ""},
        {"detailText", "Waiting for the network \u2014 trying again in 12 s, and then again, and again"},
        {"showsDownloadButton", true}, {"buttons", QVariantList {}}, {"menuItem", QVariantMap {}},
        {"bannerURL", QUrl()}, {"qualityItems", QVariantList {}}, {"selectedQuality", -1},
        {"downloadTitle", "Download 1080p"}};
    const QByteArray qml
        = "import QtQuick\nimport Orvane.Screens\n"
          "Window {\n  required property ContentView contentView\n  required property var row\n"
          "  width: 400; height: 400\n"
          "  ScreeningCard { objectName: \"screeningCard\"; x: 20; y: 20; width: 342; height: neededHeight;"
          " compact: true; view: contentView; card: row }\n}\n";
    auto window = show(qml, {{"contentView", QVariant::fromValue(view.get())}, {"row", card}});
    QVERIFY(window);
    QVERIFY(!named(window.get(), "screeningCard").isEmpty());
    QQuickItem *item = named(window.get(), "screeningCard").first();
    const QStringList outside = textsOutside(item, item->property("padding").toReal());
    QVERIFY2(outside.isEmpty(), qPrintable(outside.join("\n")));
}

void TestScreensView::cardsHaveRoundCornersAndASoftShadow()
{
    auto view = makeView();
    const QVariantMap card {{"screeningId", "evt-x"}, {"title", "X"}, {"isDemo", false}, {"scheduleText", ""},
        {"start", QDateTime()}, {"showsCountdown", false}, {"demoHint", ""}, {"statusText", "Not downloaded"},
        {"statusGlyph", ""}, {"statusTint", QColor(Qt::white)}, {"showsProgress", false}, {"progress", 0.0},
        {"progressText", ""}, {"detailText", ""}, {"showsDownloadButton", false},
        {"buttons", QVariantList {}}, {"menuItem", QVariantMap {}}, {"bannerURL", QUrl()},
        {"qualityItems", QVariantList {}}, {"selectedQuality", -1}, {"downloadTitle", "Download"}};
    const QByteArray qml
        = "import QtQuick\nimport Orvane.Screens\n"
          "Window {\n  required property ContentView contentView\n  required property var row\n"
          "  width: 400; height: 360; color: \"#00c000\"\n"
          "  ScreeningCard { objectName: \"screeningCard\"; x: 40; y: 40; width: 320; height: 240;"
          " compact: true; view: contentView; card: row }\n}\n";
    auto window = show(qml, {{"contentView", QVariant::fromValue(view.get())}, {"row", card}});
    QVERIFY(window);
    QImage shot;
    QTRY_VERIFY_WITH_TIMEOUT(!(shot = window->grabWindow()).isNull(), 5000);
    const qreal ratio = shot.devicePixelRatio();
    const auto at = [&](int x, int y) { return shot.pixelColor(int(x * ratio), int(y * ratio)); };
    const QColor background = at(5, 5);
    QVERIFY(background.green() > 150 && background.red() < 40);
    // The corner shows what lies behind the card, not the card's own grey.
    const QColor corner = at(41, 41);
    QVERIFY2(corner.green() > corner.red() + 40, qPrintable(corner.name()));
    const QColor inside = at(60, 60);
    QVERIFY2(qAbs(inside.green() - inside.red()) < 10, qPrintable(inside.name()));
    // Under the card the shadow fades out instead of stopping at an edge.
    const QColor near = at(200, 280 + 3);
    const QColor farther = at(200, 280 + 16);
    const QColor beyond = at(200, 280 + 40);
    QVERIFY2(near.green() < farther.green() && farther.green() < background.green(),
        qPrintable(near.name() + " " + farther.name() + " " + background.name()));
    QCOMPARE(beyond, background);
}

void TestScreensView::keyboardAndScreenReaderReachEveryControl()
{
    auto view = makeView();
    view->setEmail(ls::demo::email);
    view->setPassword(ls::demo::password);
    view->signIn();
    orvane::test::waitFor(view->settled());
    auto window = showMain(*view, 960, 1400);
    QVERIFY(window);
    QTRY_VERIFY_WITH_TIMEOUT(named(window.get(), "screeningCard").size() >= 3, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!named(window.get(), "qualityChevron").isEmpty(), 20000);
    // A screen reader comes: the controls on screen open their accessibility interfaces.
    QAccessible::setActive(true);

    // Tab walks the controls in reading order; each shows its focus and tells what it is.
    QStringList walked;
    QQuickItem *first = nullptr;
    for (int i = 0; i < 40; ++i) {
        QTest::keyClick(window.get(), Qt::Key_Tab);
        QQuickItem *item = window->activeFocusItem();
        QVERIFY(item);
        if (item == first)
            break;
        if (!first)
            first = item;
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(item);
        QVERIFY2(accessible, item->metaObject()->className());
        const QString name = accessible->text(QAccessible::Name);
        QVERIFY2(!name.isEmpty(), qPrintable(walked.join(", ") + " then " + item->objectName()));
        QVERIFY2(accessible->role() == QAccessible::Button || accessible->role() == QAccessible::ButtonMenu,
            qPrintable(name));
        if (item->property("visualFocus").isValid())
            QVERIFY2(item->property("visualFocus").toBool(), qPrintable(name));
        walked << name;
    }
    QVERIFY2(
        walked.contains("Sign Out") && walked.contains("Download quality"), qPrintable(walked.join(", ")));
    // The cards' controls come in the cards' order: the download of a card before the next card's.
    QVERIFY2(walked.indexOf("Sign Out") < walked.indexOf("Download quality"), qPrintable(walked.join(", ")));

    // Return on the chevron opens the quality menu; Escape closes it.
    QQuickItem *chevron = nullptr;
    for (int i = 0; i < 40 && !chevron; ++i) {
        QTest::keyClick(window.get(), Qt::Key_Tab);
        if (window->activeFocusItem() && window->activeFocusItem()->objectName() == "qualityChevron")
            chevron = window->activeFocusItem();
    }
    QVERIFY(chevron);
    QTest::keyClick(window.get(), Qt::Key_Return);
    QObject *menu = chevron->parentItem()->parentItem()->findChild<QObject *>("qualityMenu");
    QVERIFY(menu);
    QTRY_VERIFY(menu->property("opened").toBool());
    QTest::keyClick(window.get(), Qt::Key_Escape);
    QTRY_VERIFY(!menu->property("visible").toBool());
}

QTEST_MAIN(TestScreensView)
#include "tst_screensview.moc"
