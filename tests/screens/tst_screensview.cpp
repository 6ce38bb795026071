/*
 * Drives the main window's QML screens on real windows with key and mouse events, against a demo
 * local service and a scripted download session. Before each test, init builds a fresh temporary
 * directory, service, recorded usage, scripted session, download manager and QML engine, and
 * cleanup tears them down again. makeView wires a ContentView to those parts. show and showMain
 * instantiate inline QML with required properties and wait for the window to be exposed. The other
 * helpers find items by object name, check where a card's texts are drawn, and walk and judge the
 * Tab chain, while the tests assert what the window shows and which usage events were recorded.
 */
#include "ContentView.h"
#include "CrashReporter.h"
#include "LocalService.h"
#include "PackageManifest.h"
#include "RecordedUsage.h"
#include "ScriptedDownloadSession.h"
#include "Symbols.h"
#include "TaskWait.h"

#include <QAccessible>
#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <QtQml/QQmlExtensionPlugin>

#include <algorithm>
#include <functional>

// Registers the statically linked screens module so the inline QML's `import Orvane.Screens`
// resolves; init adds the qrc:/ import path the module is found under.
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
    void signInScreenByKeyboard();
    void aDamagedFilmIsRepairedFromItsCard();

private:
    std::unique_ptr<ContentView> makeView();
    std::unique_ptr<QQuickWindow> show(const QByteArray &qml, const QVariantMap &properties);
    std::unique_ptr<QQuickWindow> showMain(ContentView &view, int width = 760, int height = 560);
    static QList<QQuickItem *> descendants(QQuickItem *item);
    static QList<QQuickItem *> named(QQuickWindow *window, const QString &name);
    static QStringList textsOutside(QQuickItem *card, qreal padding);
    // The controls Tab visits from the one in focus, that one first, until it comes round again;
    // visit sees each while it has the focus.
    static QList<QQuickItem *> tabChain(QQuickWindow *window,
        const std::function<void(QQuickItem *, QQuickItem *)> &visit = {}, int limit = 60);
    // Tabs until a control with this object name has the focus; null when none comes.
    static QQuickItem *tabTo(QQuickWindow *window, const QString &name, int limit = 60);
    // Empty when the control tells a screen reader its name and role, shows that it has the
    // focus and comes after `previous` in reading order; else what is wrong.
    static QString keyboardProblem(
        QQuickItem *item, QQuickItem *previous, const QList<QAccessible::Role> &roles);

    // Owns the temporary directory for analytics, packages and download records; cleanup leaves it
    // alone, and the next init replaces it.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ls::LocalService> m_service;
    std::unique_ptr<RecordedUsage> m_usage;
    // Lets a test act as the download service: the tasks it creates are inspected, and its signals
    // are emitted by hand.
    std::unique_ptr<ScriptedDownloadSession> m_session;
    std::unique_ptr<DownloadManager> m_manager;
    std::unique_ptr<QQmlEngine> m_engine;
    // A new name is made in each init, so tests never share a saved session, while views made
    // within one test do.
    QString m_keychainService;
    // Filled by the browserOpener installed in makeView instead of opening a real browser.
    QList<QUrl> m_browserOpened;
};

// Qt Test calls this before every test slot. A zero return from the service's start fails the test
// before any other part is built.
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

// The manager holds raw pointers to the session and the usage reporter, so it goes before both.
// The engine goes first, after the test's windows have already been destroyed as locals.
void TestScreensView::cleanup()
{
    m_engine.reset();
    m_manager.reset();
    m_session.reset();
    m_usage.reset();
    m_service.reset();
}

// Each call makes a new ContentView on the same service, keychain name and download manager. A
// second view in one test therefore restores the session a first view stored.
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
    // No test opens a real browser.
    dependencies.browserOpener = [this](const QUrl &url) {
        m_browserOpened << url;
        return true;
    };
    auto view = std::make_unique<ContentView>(dependencies);
    view->setDownloadManager(m_manager.get());
    return view;
}

// The URL given to setData becomes the component's base URL. An unready component is only logged;
// creation then yields null. A null result, whether the root is not a QQuickWindow or the window
// is not exposed within 10 s, makes callers fail on QVERIFY(window).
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

// For example, width 960 and height 1400 produce "width: 960; height: 1400", with MainView filling
// the window. The view reaches QML through the required contentView property, set at creation.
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

// Depth first and pre-order: each child comes before its own subtree. Only visual children
// (childItems) are followed, which is why the quality menu is looked up with findChild instead.
QList<QQuickItem *> TestScreensView::descendants(QQuickItem *item)
{
    QList<QQuickItem *> all;
    for (QQuickItem *child : item->childItems()) {
        all << child;
        all << descendants(child);
    }
    return all;
}

// Scans every item under the content item, hidden ones included; callers check isVisible where it
// matters.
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
        // Matching by class-name prefix also catches classes such as QQuickTextInput and
        // QQuickTextEdit, besides Text and Label.
        const QString kind = QString::fromLatin1(item->metaObject()->className());
        if (!item->isVisible() || !(kind.startsWith("QQuickText") || kind.startsWith("QQuickLabel")))
            continue;
        const QString text = item->property("text").toString();
        // Empty texts and glyphs drawn in the symbol font are not measured.
        if (text.isEmpty() || item->property("font").value<QFont>().family() == Symbols::fontFamily)
            continue;
        // A text wider than its box reports a larger contentWidth, so the larger of the two widths
        // is what reaches the screen.
        const qreal drawn = std::max(item->width(), item->property("contentWidth").toReal());
        const QRectF box = item->mapRectToItem(card, QRectF(0, 0, drawn, item->height()));
        // Half a pixel of tolerance applies. With card width 342 and padding 16, a text passes if
        // it spans 15.5 to 326.5. Only the top is checked vertically, not the bottom.
        if (box.left() < padding - 0.5 || box.right() > card->width() - padding + 0.5 || box.top() < -0.5)
            outside << QStringLiteral("\"%1\" at %2..%3 of %4")
                           .arg(text)
                           .arg(box.left())
                           .arg(box.right())
                           .arg(card->width());
    }
    return outside;
}

// Starts at the current focus, so nothing is returned when no item has it. The limit stops a chain
// that never returns to its start, so at most limit + 1 items are returned.
QList<QQuickItem *> TestScreensView::tabChain(
    QQuickWindow *window, const std::function<void(QQuickItem *, QQuickItem *)> &visit, int limit)
{
    QList<QQuickItem *> chain;
    QQuickItem *first = window->activeFocusItem();
    if (!first)
        return chain;
    chain << first;
    if (visit)
        visit(first, nullptr);
    for (int i = 0; i < limit; ++i) {
        QTest::keyClick(window, Qt::Key_Tab);
        QQuickItem *item = window->activeFocusItem();
        // Lost focus ends the walk, as does focus coming back round to the first control.
        if (!item || item == first)
            break;
        if (visit)
            visit(item, chain.last());
        chain << item;
    }
    return chain;
}

// The check comes before each press, so an already focused match returns without any key being
// sent.
QQuickItem *TestScreensView::tabTo(QQuickWindow *window, const QString &name, int limit)
{
    for (int i = 0; i < limit; ++i) {
        if (window->activeFocusItem() && window->activeFocusItem()->objectName() == name)
            return window->activeFocusItem();
        QTest::keyClick(window, Qt::Key_Tab);
    }
    return nullptr;
}

// The checks run in order (interface, name, role, focus ring, reading order), and only the first
// failure is reported.
QString TestScreensView::keyboardProblem(
    QQuickItem *item, QQuickItem *previous, const QList<QAccessible::Role> &roles)
{
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(item);
    if (!accessible)
        return QStringLiteral("%1 has no accessible interface").arg(item->metaObject()->className());
    const QString name = accessible->text(QAccessible::Name);
    if (name.isEmpty())
        return QStringLiteral("a %1 without a name").arg(item->metaObject()->className());
    if (!roles.contains(accessible->role()))
        return QStringLiteral("%1 has the role %2").arg(name).arg(int(accessible->role()));
    // The ring: a button's own, or the brand-coloured border of a sign-in field.
    bool ringShown = false;
    // There are three ways to show focus. A child named focusRing must be visible with a border at
    // least 2 wide. Otherwise a control's visualFocus property decides. Otherwise the parent's
    // border must be at least 2 wide, as a sign-in field's input sits inside its bordered frame.
    if (auto *ring = item->findChild<QQuickItem *>(QStringLiteral("focusRing")))
        ringShown = ring->isVisible()
            && ring->property("border").value<QObject *>()->property("width").toReal() >= 2;
    else if (item->property("visualFocus").isValid())
        ringShown = item->property("visualFocus").toBool();
    else if (QObject *border = item->parentItem()->property("border").value<QObject *>())
        ringShown = border->property("width").toReal() >= 2;
    if (!ringShown)
        return name + QStringLiteral(" shows no focus");
    if (previous) {
        const QRectF before = previous->mapRectToScene(previous->boundingRect());
        const QRectF here = item->mapRectToScene(item->boundingRect());
        // Two boxes share a line when their vertical spans overlap. For example, a previous item
        // at y 100..130 and this one at 110..140 share a line, so this item's left must be at
        // least the previous right minus 0.5. Otherwise its top must reach the previous bottom
        // minus 0.5.
        const bool sameLine = here.top() < before.bottom() && before.top() < here.bottom();
        const bool reads
            = sameLine ? here.left() >= before.right() - 0.5 : here.top() >= before.bottom() - 0.5;
        if (!reads)
            return name + QStringLiteral(" comes before what precedes it in the Tab order");
    }
    return {};
}

// The first view signs in and stores its session under the shared keychain name, then is destroyed
// at the end of the block; the second view starts by restoring that session.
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
    // The connection is tied to guard, which is declared after formShown and window and so is
    // destroyed first. The lambda can therefore never run on dead locals.
    QObject guard;
    // afterAnimating fires once per frame, so even a form shown for a single frame before the
    // cards appear is caught.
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
    // Sends one key per character, as its Latin-1 code.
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
    // Exactly one failure event proves the single Return started exactly one sign-in.
    QCOMPARE(m_usage->events("Sign In Failed").size(), 1);
    QVERIFY(view->hasSignInBanner());
}

// Signs in and checks every visible card at the window's default size of 760 by 560.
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
    // At least two visible cards must have been checked, so the test cannot pass on an empty list.
    QVERIFY(checked >= 2);
}

void TestScreensView::longCardTextsStayInside()
{
    auto view = makeView();
    // Twice the demo's texts, on a compact card as wide as at the window's minimum width.
    const QString longDate = "Available to download from Sunday, December 13, 4:03 AM New York Time, "
                             "and the same again: Sunday, December 13, 4:03 AM New York Time";
    // The row carries every field a ScreeningCard reads, with texts long enough to wrap. height:
    // neededHeight lets the card grow to fit them.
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
    // A green background sets the card's grey and its shadow apart: grey has green close to red,
    // while the background has far more green than red.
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
    // The grab is in device pixels, so logical coordinates are scaled by the ratio before
    // sampling.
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
    // The session is already signed in when the window is built. The tall window keeps at least
    // three cards on screen.
    auto window = showMain(*view, 960, 1400);
    QVERIFY(window);
    QTRY_VERIFY_WITH_TIMEOUT(named(window.get(), "screeningCard").size() >= 3, 10000);
    // The chevron shows only once a card's qualities have loaded, hence the longer wait.
    QTRY_VERIFY_WITH_TIMEOUT(!named(window.get(), "qualityChevron").isEmpty(), 20000);
    // The page above and below the cards is there: its title, and the place for expired
    // downloads (a list once lost both without a word).
    const auto titles = descendants(window->contentItem());
    QVERIFY(std::any_of(titles.begin(), titles.end(), [](QQuickItem *item) {
        return item->isVisible() && item->property("text").toString() == QLatin1String("Screenings");
    }));
    QCOMPARE(named(window.get(), "expiredDownloads").size(), 1);
    // A screen reader comes: the controls on screen open their accessibility interfaces.
    QAccessible::setActive(true);

    // Tab walks the controls in reading order; each shows its focus and tells what it is.
    QStringList walked;
    QQuickItem *first = nullptr;
    // The first item reached by Tab is remembered, and the walk ends when it comes round again or
    // after 40 presses.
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
        // Every stop on this screen must be a button or a menu button.
        QVERIFY2(accessible->role() == QAccessible::Button || accessible->role() == QAccessible::ButtonMenu,
            qPrintable(name));
        // visualFocus is checked only on controls that have that property.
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
    // Tabbing continues from where the walk stopped, for up to 40 more presses, until the chevron
    // has the focus.
    for (int i = 0; i < 40 && !chevron; ++i) {
        QTest::keyClick(window.get(), Qt::Key_Tab);
        if (window->activeFocusItem() && window->activeFocusItem()->objectName() == "qualityChevron")
            chevron = window->activeFocusItem();
    }
    QVERIFY(chevron);
    QTest::keyClick(window.get(), Qt::Key_Return);
    // The menu is a QObject child of the chevron's grandparent, so it is reached with findChild
    // rather than through descendants.
    QObject *menu = chevron->parentItem()->parentItem()->findChild<QObject *>("qualityMenu");
    QVERIFY(menu);
    QTRY_VERIFY(menu->property("opened").toBool());
    QTest::keyClick(window.get(), Qt::Key_Escape);
    QTRY_VERIFY(!menu->property("visible").toBool());
}

void TestScreensView::signInScreenByKeyboard()
{
    auto view = makeView();
    auto window = showMain(*view);
    QVERIFY(window);
    QTRY_VERIFY_WITH_TIMEOUT(!named(window.get(), "emailField").isEmpty(), 10000);
    QAccessible::setActive(true);
    // The e-mail field has the focus as the screen shows.
    QTRY_VERIFY(window->activeFocusItem());
    // The focused item is the input inside the field; its parent carries the field's object name.
    QCOMPARE(window->activeFocusItem()->parentItem()->objectName(), QStringLiteral("emailField"));
    for (const char c : QByteArray(ls::demo::email))
        QTest::keyClick(window.get(), c);
    QTest::keyClick(window.get(), Qt::Key_Tab);
    for (const char c : QByteArray(ls::demo::password))
        QTest::keyClick(window.get(), c);
    // Backtab returns the focus to the e-mail field, so the chain below starts with "Email".
    QTest::keyClick(window.get(), Qt::Key_Backtab);

    // Every control in reading order, each telling what it is and showing its focus.
    QStringList walked, problems;
    // Fields must be editable text and the rest buttons. Each control is judged against the one
    // Tab left before it.
    tabChain(window.get(), [&](QQuickItem *item, QQuickItem *previous) {
        const QString problem
            = keyboardProblem(item, previous, {QAccessible::EditableText, QAccessible::Button});
        if (!problem.isEmpty())
            problems << problem;
        walked << QAccessible::queryAccessibleInterface(item)->text(QAccessible::Name);
    });
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join("; ")));
    QCOMPARE(walked,
        (QStringList {"Email", "Password", "Sign In", "Continue with Google", "Continue with Facebook"}));

    // Space presses the web sign-in; its Cancel is reached by Tab and pressed with Return.
    QVERIFY(tabTo(window.get(), "googleButton"));
    QTest::keyClick(window.get(), Qt::Key_Space);
    QTRY_VERIFY(view->webSignInPending());
    // The browserOpener stands in for the browser, so one recorded URL means one web sign-in was
    // started.
    QCOMPARE(m_browserOpened.size(), 1);
    QQuickItem *cancel = tabTo(window.get(), "cancelWebSignInButton");
    QVERIFY(cancel);
    // With no previous item the reading-order check is skipped; only the name, role and focus ring
    // are judged.
    QVERIFY2(keyboardProblem(cancel, nullptr, {QAccessible::Button}).isEmpty(),
        qPrintable(keyboardProblem(cancel, nullptr, {QAccessible::Button})));
    QTest::keyClick(window.get(), Qt::Key_Return);
    QTRY_VERIFY(!view->webSignInPending());
    // Cancelling the web sign-in is reported as a failed sign-in.
    QCOMPARE(m_usage->events("Sign In Failed").size(), 1);
    QVERIFY(!view->isSignedIn());

    // Space on "Sign In" signs in, once.
    QVERIFY(tabTo(window.get(), "signInButton"));
    QTest::keyClick(window.get(), Qt::Key_Space);
    orvane::test::waitFor(view->settled());
    QVERIFY(view->isSignedIn());
    QCOMPARE(m_usage->events("Signed In").size(), 1);
}

void TestScreensView::aDamagedFilmIsRepairedFromItsCard()
{
    auto view = makeView();
    view->setEmail(ls::demo::email);
    view->setPassword(ls::demo::password);
    view->signIn();
    orvane::test::waitFor(view->settled());
    const QString demoId = view->listedIds().last();

    // The demo film downloaded, as the service reports a finished package.
    view->handleEventAction(demoId, "download");
    // The scripted session records each task the manager creates; the first one belongs to the
    // download.
    QTRY_VERIFY_WITH_TIMEOUT(!m_session->created.isEmpty(), 20000);
    ScriptedTask *download = m_session->created.last();
    const QString package = m_dir->filePath("packages/Package-demo");
    downloads::PackageManifest manifest;
    manifest.source = download->assetURL();
    manifest.complete = true;
    // Two files are listed, and the second is the one marked damaged below.
    manifest.files = {{"video/00000.ts", manifest.source.resolved(QUrl("v/0.ts")), -1, -1, 188, "ab"},
        {"video/00001.ts", manifest.source.resolved(QUrl("v/1.ts")), -1, -1, 188, "cd"}};
    QVERIFY(QDir().mkpath(package) && downloads::saveManifest(package, manifest));
    // The package path is announced first and the task completed before didComplete. The record is
    // already Downloaded afterwards, checked without any wait.
    Q_EMIT m_session->willDownloadTo(download, package);
    download->setState(DownloadTask::State::Completed);
    Q_EMIT m_session->didComplete(download, std::nullopt);
    QCOMPARE(int(m_manager->record(demoId)->state), int(DownloadRecord::State::Downloaded));

    // Playing found a damaged file: the card says so and offers the repair.
    m_manager->markDamaged(package, {"video/00001.ts"});
    auto window = showMain(*view, 960, 1400);
    QVERIFY(window);
    QTRY_VERIFY_WITH_TIMEOUT(!named(window.get(), "cardButton_repair").isEmpty(), 10000);
    QCOMPARE(view->screenings()->rows().last().state.status->text, QStringLiteral("Damaged \u2014 Repair"));
    QVERIFY(named(window.get(), "cardButton_play").isEmpty());

    // A click on Repair asks the service for that file only, and the card follows the repair.
    QQuickItem *repair = named(window.get(), "cardButton_repair").first();
    // The click is held back until the button is visible and fully opaque.
    QTRY_VERIFY(repair->isVisible() && repair->opacity() == 1.0);
    // The button's centre, mapped to scene coordinates, is where the mouse click lands in the
    // window.
    const QPointF centre = repair->mapToScene(QPointF(repair->width() / 2, repair->height() / 2));
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre.toPoint());
    // The repair makes a second task, and its configuration names the package and the damaged file
    // only.
    QTRY_COMPARE(m_session->created.size(), 2);
    ScriptedTask *repairTask = m_session->created.last();
    QVERIFY(repairTask->configuration.repair);
    QCOMPARE(repairTask->configuration.repair->package, package);
    QCOMPARE(repairTask->configuration.repair->files, QStringList {"video/00001.ts"});
    QCOMPARE(repairTask->configuration.assetURL, manifest.source);
    // The manager must have resumed the repair task exactly once.
    QCOMPARE(repairTask->resumes, 1);
    QTRY_VERIFY(view->screenings()->rows().last().state.showsProgress);

    // Completing the repair by hand brings back the Play button and the ready status.
    repairTask->setState(DownloadTask::State::Completed);
    Q_EMIT m_session->didComplete(repairTask, std::nullopt);
    QTRY_VERIFY_WITH_TIMEOUT(!named(window.get(), "cardButton_play").isEmpty(), 10000);
    QCOMPARE(view->screenings()->rows().last().state.status->text.left(23),
        QStringLiteral("Ready to screen offline"));
    QVERIFY(!m_manager->record(demoId)->isDamaged());
    // A repair is not a second download for the usage reports.
    QCOMPARE(m_usage->events("Download Completed").size(), 1);
}

// Creates the application and runs the slots in declaration order, with init and cleanup around
// each.
QTEST_MAIN(TestScreensView)
#include "tst_screensview.moc"
