/*
 * Runs the app's update check end to end through its QML window, against a feed file in a
 * temporary folder. Each row writes a feed (or none), starts an OrvaneApp whose bundle points at
 * it, triggers checkForUpdatesAction and compares the dialog's title, message and release notes.
 * The download button's link is captured by BrowserStandIn, which initTestCase registers as the
 * https handler in place of a browser. A last test shows the action disabled when the bundle names
 * no feed.
 */
#include "OrvaneApp.h"
#include "ScreeningsCommands.h"
#include "Updater.h"

#include <QDesktopServices>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

// Links the statically built QML module so the app's windows can load its types.
Q_IMPORT_QML_PLUGIN(Orvane_AppPlugin)

using orvane::OrvaneApp;

// Stands in for the browser: records the addresses the app asks the desktop to open.
class BrowserStandIn : public QObject
{
    Q_OBJECT
public:
    // Each https link the app asked to open, in order; the test takes them out as it checks them.
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl &url) { opened << url; }
};

// The "Check for Updates…" item and its dialog, against a feed on disk.
class TestUpdateDialog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void dialogShowsTheResult_data();
    void dialogShowsTheResult();
    void withoutFeedTheItemIsDisabled();

private:
    BrowserStandIn m_browser;
};

void TestUpdateDialog::initTestCase()
{
    // From here QDesktopServices::openUrl with an https link calls m_browser.open instead of
    // launching anything; cleanupTestCase removes the handler.
    QDesktopServices::setUrlHandler("https", &m_browser, "open");
}

void TestUpdateDialog::cleanupTestCase()
{
    QDesktopServices::unsetUrlHandler("https");
}

void TestUpdateDialog::dialogShowsTheResult_data()
{
    QTest::addColumn<QString>("feedVersion"); // empty: the feed is not there
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("notes");
    QTest::addRow("newer") << "3.1"
                           << "A new version of Orvane Test is available"
                           << "Orvane Test 3.1 is available; you have 3.0."
                           << "Sharper subtitles";
    QTest::addRow("same") << "3.0"
                          << "You're up to date"
                          << "Orvane Test 3.0 is the newest version available."
                          << "";
    QTest::addRow("no feed") << ""
                             << "Could not check for updates"
                             << "The update information could not be loaded. Please try again later."
                             << "";
}

void TestUpdateDialog::dialogShowsTheResult()
{
    QFETCH(QString, feedVersion);
    QFETCH(QString, title);
    QFETCH(QString, message);
    QFETCH(QString, notes);
    QTemporaryDir dir;
    const QString feedPath = dir.filePath("appcast.xml");
    // For the no-feed row nothing is written, so the feed address names a file that does not
    // exist.
    if (!feedVersion.isEmpty()) {
        QFile feed(feedPath);
        QVERIFY(feed.open(QIODevice::WriteOnly));
        // The description holds escaped HTML, yet the newer row expects the bare words Sharper
        // subtitles, so the dialog must show the notes without the tags.
        feed.write(QStringLiteral(
            "<rss version=\"2.0\" xmlns:a=\"http://example.test/appcast\"><channel><item>"
            "<title>%1</title><a:version>20</a:version><a:shortVersionString>%1</a:shortVersionString>"
            "<description>&lt;p&gt;Sharper subtitles&lt;/p&gt;</description>"
            "<link>https://downloads.example.test/orvane</link></item></channel></rss>")
                       .arg(feedVersion)
                       .toUtf8());
    }
    // CFBundleVersion 20 equals the feed's version element for the same row; 12 sits below it for
    // the other rows.
    OrvaneApp app(
        orvane::Bundle({{"CFBundleIdentifier", "com.orvane.mac"}, {"CFBundleShortVersionString", "3.0"},
            {"CFBundleVersion", feedVersion == "3.0" ? "20" : "12"}, {"CFBundleDisplayName", "Orvane Test"},
            {"OrvaneUpdateFeedURL", QUrl::fromLocalFile(feedPath).toString()}}));
    app.start();
    QQuickWindow *window = app.window("screenings");
    QVERIFY(QTest::qWaitForWindowExposed(window));
    auto *model = app.checkForUpdates();
    QVERIFY(model->canCheckForUpdates());

    auto *action = window->findChild<QObject *>("checkForUpdatesAction");
    QVERIFY(action && action->property("enabled").toBool());
    QMetaObject::invokeMethod(action, "trigger");
    QVERIFY(!action->property("enabled").toBool()); // while the check runs
    QTRY_VERIFY(model->resultShown());
    // The action is enabled again once the result has been shown.
    QVERIFY(action->property("enabled").toBool());

    auto *dialog = window->findChild<QObject *>("updateDialog");
    QTRY_VERIFY(dialog->property("visible").toBool());
    QCOMPARE(dialog->property("title").toString(), title);
    QCOMPARE(window->findChild<QQuickItem *>("updateMessage")->property("text").toString(), message);
    QCOMPARE(window->findChild<QQuickItem *>("releaseNotes")->property("text").toString(), notes);
    auto *openButton = window->findChild<QQuickItem *>("openDownloadPageButton");
    // The download button appears only when there are release notes, which here is only the newer
    // row.
    QCOMPARE(openButton->isVisible(), !notes.isEmpty());

    if (openButton->isVisible()) {
        // Clicking must both open exactly the feed's link and close the dialog, as the checks
        // after it require.
        QMetaObject::invokeMethod(openButton, "clicked");
        QCOMPARE(m_browser.opened.size(), 1);
        QCOMPARE(m_browser.opened.takeFirst(), QUrl("https://downloads.example.test/orvane"));
    } else {
        QMetaObject::invokeMethod(dialog, "close");
    }
    QTRY_VERIFY(!dialog->property("visible").toBool());
    // Closing clears resultShown, which the second round relies on to show the dialog again.
    QVERIFY(!model->resultShown());

    // Asking again shows the dialog again.
    QTRY_VERIFY(action->property("enabled").toBool());
    QMetaObject::invokeMethod(action, "trigger");
    QTRY_VERIFY(dialog->property("visible").toBool());
    QCOMPARE(dialog->property("title").toString(), title);
    QMetaObject::invokeMethod(dialog, "close");
    QTRY_VERIFY(!model->resultShown());
}

void TestUpdateDialog::withoutFeedTheItemIsDisabled()
{
    OrvaneApp app(
        orvane::Bundle({{"CFBundleIdentifier", "com.orvane.mac"}, {"CFBundleShortVersionString", "3.0"}}));
    app.start();
    QQuickWindow *window = app.window("screenings");
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // The bundle has no OrvaneUpdateFeedURL, so no check is possible and the menu item is
    // disabled.
    QVERIFY(!app.checkForUpdates()->canCheckForUpdates());
    QVERIFY(!window->findChild<QObject *>("checkForUpdatesAction")->property("enabled").toBool());
}

QTEST_MAIN(TestUpdateDialog)
#include "tst_updatedialog.moc"
