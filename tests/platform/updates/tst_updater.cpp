/*
 * Tests update checking against RSS appcast feeds: version ordering, parsing of feed documents,
 * the texts a result shows, and the daily schedule. An Updater is built from Options (feed URL,
 * running version 1.2.0, build 5, app name and state folder) and is start()ed before it checks.
 * Each check ends with checkFinished, which carries an UpdateCheckResult and a flag saying whether
 * to show it. Feeds are written to temporary files and read through file URLs; the schedule is
 * kept as a lastCheck ISO timestamp in updater.json in the state folder.
 */
#include "Appcast.h"
#include "Updater.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using orvane::UpdateCheckResult;
using orvane::Updater;
using Outcome = orvane::UpdateCheckResult::Outcome;
using std::chrono::milliseconds;

namespace {

// An item in the usual appcast dialect: build and display version as namespaced elements.
QByteArray item(const QString &shortVersion, const QString &build, const QString &extra = {})
{
    // %1 is the display version, used in the title, shortVersionString, link and enclosure; %2 is
    // the build in sv:version; %3 inserts extra elements after the link. The description's CDATA
    // holds HTML that still contains &amp;.
    return QStringLiteral(
        "<item><title>Version %1</title>"
        "<sv:version>%2</sv:version><sv:shortVersionString>%1</sv:shortVersionString>"
        "<description><![CDATA[<h2>New</h2><ul><li>Faster &amp; lighter</li></ul>]]></description>"
        "<link>https://downloads.example.test/orvane/%1</link>%3"
        "<enclosure url=\"https://downloads.example.test/orvane-%1.tar.gz\" length=\"10\" "
        "type=\"application/octet-stream\"/></item>")
        .arg(shortVersion, build, extra)
        .toUtf8();
}

QByteArray feed(const QByteArray &items)
{
    // Binds the sv prefix to the appcast namespace that the item elements use.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" "
           "xmlns:sv=\"http://example.test/xml-namespaces/appcast\"><channel><title>Orvane</title>"
        + items + "</channel></rss>";
}

// The OS picks a free port and the server closes when it goes out of scope, so a later connection
// to that port is most likely refused at once.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// The state folder defaults to empty, so only automaticCheckIsDaily sets one.
Updater::Options optionsFor(const QUrl &feedURL, const QString &stateDir = {})
{
    return {feedURL, "1.2.0", "5", "Orvane", stateDir};
}

} // namespace

class TestUpdater : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void versionOrder_data();
    void versionOrder();
    void feedAgainstTheRunningVersion_data();
    void feedAgainstTheRunningVersion();
    void itemDetails();
    void unreachableFeed();
    void withoutFeedNothingChecks();
    void automaticCheckIsDaily();
};

void TestUpdater::versionOrder_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("expected");
    // These rows define the order: missing trailing parts count as zero, parts compare as numbers
    // (10 > 9), a < b < release, a spelled-out "beta 3" counts like b3, and plain build numbers
    // compare numerically (41 < 142).
    QTest::addRow("equal") << "1.2.0"
                           << "1.2.0" << 0;
    QTest::addRow("trailing zero") << "1.2"
                                   << "1.2.0" << 0;
    QTest::addRow("numeric, not textual") << "1.10"
                                          << "1.9" << 1;
    QTest::addRow("patch") << "1.2.1"
                           << "1.2" << 1;
    QTest::addRow("beta before release") << "1.0b2"
                                         << "1.0" << -1;
    QTest::addRow("betas in order") << "1.0b2"
                                    << "1.0b10" << -1;
    QTest::addRow("alpha before beta") << "2.0a3"
                                       << "2.0b1" << -1;
    QTest::addRow("release after its beta") << "2.0"
                                            << "2.0 beta 3" << 1;
    QTest::addRow("patch after beta") << "1.0.1"
                                      << "1.0b1" << 1;
    QTest::addRow("builds") << "41"
                            << "142" << -1;
}

void TestUpdater::versionOrder()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, expected);
    // Each row is also checked with the arguments swapped, so the order must be antisymmetric.
    QCOMPARE(orvane::compareVersions(a, b), expected);
    QCOMPARE(orvane::compareVersions(b, a), -expected);
}

// The running app is 1.2.0 (build 5).
void TestUpdater::feedAgainstTheRunningVersion_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("offered");

    // Builds decide: the running build is 5, so build 6 is newer.
    QTest::addRow("newer") << feed(item("1.3.0", "6")) << int(Outcome::UpdateAvailable) << "1.3.0";
    QTest::addRow("same") << feed(item("1.2.0", "5")) << int(Outcome::UpToDate) << "";
    QTest::addRow("older") << feed(item("1.1.0", "4")) << int(Outcome::UpToDate) << "";
    // Build 7 beats 5 even though the display version is the same.
    QTest::addRow("same version, newer build")
        << feed(item("1.2.0", "7")) << int(Outcome::UpdateAvailable) << "1.2.0";
    // 1.4.0 (build 9) wins even though it is not first or last in the feed.
    QTest::addRow("newest of several, any order")
        << feed(item("1.2.5", "8") + item("1.4.0", "9") + item("1.3.0", "7")) << int(Outcome::UpdateAvailable)
        << "1.4.0";
    // Versions may sit as attributes on the enclosure instead of as elements.
    QTest::addRow("version on the enclosure")
        << feed("<item><title>2.0</title><enclosure url=\"https://d.example.test/o.tgz\" sv:version=\"9\" "
                "sv:shortVersionString=\"2.0\"/></item>")
        << int(Outcome::UpdateAvailable) << "2.0";
    // With no shortVersionString, the build "6" is what gets shown.
    QTest::addRow("build only") << feed("<item><sv:version>6</sv:version></item>")
                                << int(Outcome::UpdateAvailable) << "6";
    QTest::addRow("items without a version are ignored")
        << feed("<item><title>News</title></item>" + item("1.0.0", "3")) << int(Outcome::UpToDate) << "";
    QTest::addRow("empty channel") << feed("") << int(Outcome::UpToDate) << "";
    // Dropping the last 40 bytes breaks the XML, which gives Failed rather than UpToDate.
    QTest::addRow("cut short") << feed(item("9.0", "99")).chopped(40) << int(Outcome::Failed) << "";
    QTest::addRow("not a feed") << QByteArray("{\"version\": \"9\"}") << int(Outcome::Failed) << "";
    QTest::addRow("another XML document")
        << QByteArray("<html><body>9.0</body></html>") << int(Outcome::Failed) << "";
}

void TestUpdater::feedAgainstTheRunningVersion()
{
    QFETCH(QByteArray, document);
    QFETCH(int, outcome);
    QFETCH(QString, offered);
    QTemporaryDir dir;
    QFile file(dir.filePath("appcast.xml"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(document);
    file.close();

    // A file URL keeps the check off the network.
    Updater updater(optionsFor(QUrl::fromLocalFile(file.fileName())));
    QSignalSpy canCheck(&updater, &Updater::canCheckForUpdatesChanged);
    QSignalSpy finished(&updater, &Updater::checkFinished);
    updater.start();
    QVERIFY(updater.canCheckForUpdates());
    updater.checkForUpdates();
    QVERIFY(!updater.canCheckForUpdates()); // while the check runs
    QVERIFY(finished.wait(10000));
    QVERIFY(updater.canCheckForUpdates());
    // Three changes: start() enables checking, checkForUpdates() disables it, and the finished
    // check enables it again.
    QCOMPARE(canCheck.size(), 3);

    // Argument 0 is the result, carried as a QVariant; argument 1 is the show flag.
    const auto result = finished.first().at(0).value<UpdateCheckResult>();
    QCOMPARE(int(result.outcome), outcome);
    QVERIFY(result.userInitiated);
    QVERIFY(finished.first().at(1).toBool()); // the viewer asked: always shown
    // With no item, an empty string is expected, which matches the rows that offer "".
    QCOMPARE(result.item ? result.item->displayVersion() : QString(), offered);
}

void TestUpdater::itemDetails()
{
    const auto parsed = orvane::parseAppcast(
        feed(item("1.3.0", "6", "<pubDate>Sat, 12 Dec 2026 10:00:00 +0000</pubDate>")));
    QVERIFY(parsed.ok());
    QCOMPARE(parsed.items.size(), 1);
    const orvane::AppcastItem release = parsed.items.first();
    QCOMPARE(release.title, QStringLiteral("Version 1.3.0"));
    // The HTML notes become text: the heading becomes a line, each list item a bullet line, and
    // &amp; is decoded.
    QCOMPARE(release.notes, QStringLiteral("New\n• Faster & lighter"));
    QCOMPARE(release.downloadPage(), QUrl("https://downloads.example.test/orvane/1.3.0"));
    // The pubDate with a numeric offset is read as a UTC date and time.
    QCOMPARE(release.published, QDateTime(QDate(2026, 12, 12), QTime(10, 0), Qt::UTC));

    UpdateCheckResult result {Outcome::UpdateAvailable, true, release, {}};
    QCOMPARE(result.title("Orvane"), QStringLiteral("A new version of Orvane is available"));
    QCOMPARE(result.message("Orvane", "1.2.0"), QStringLiteral("Orvane 1.3.0 is available; you have 1.2.0."));
    result = {Outcome::UpToDate, true, std::nullopt, {}};
    QCOMPARE(
        result.message("Orvane", "1.2.0"), QStringLiteral("Orvane 1.2.0 is the newest version available."));

    // Only web pages are opened: anything else in the feed falls back to the enclosure, or nothing.
    orvane::AppcastItem unsafe = release;
    // A file: link is not a web page, so the enclosure URL is used instead.
    unsafe.link = QUrl("file:///etc/passwd");
    QCOMPARE(unsafe.downloadPage(), QUrl("https://downloads.example.test/orvane-1.3.0.tar.gz"));
    // With neither URL being http(s), there is no download page at all.
    unsafe.enclosureURL = QUrl("javascript:alert(1)");
    QVERIFY(unsafe.downloadPage().isEmpty());
}

void TestUpdater::unreachableFeed()
{
    // The port is closed, so the check fails quickly instead of waiting for a timeout.
    Updater updater(optionsFor(QUrl(QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(closedPort()))));
    QSignalSpy finished(&updater, &Updater::checkFinished);
    updater.start();

    // A check the viewer asks for is shown even when it fails.
    updater.checkForUpdates();
    QVERIFY(finished.wait(10000));
    auto result = finished.last().at(0).value<UpdateCheckResult>();
    QCOMPARE(result.outcome, Outcome::Failed);
    QVERIFY(finished.last().at(1).toBool());
    QCOMPARE(result.title("Orvane"), QStringLiteral("Could not check for updates"));

    // The daily check fails quietly.
    updater.checkInBackground();
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.last().at(0).value<UpdateCheckResult>().outcome, Outcome::Failed);
    QVERIFY(!finished.last().at(1).toBool());
    QVERIFY(updater.canCheckForUpdates());
}

void TestUpdater::withoutFeedNothingChecks()
{
    // An empty feed URL disables everything: checking is never possible, nothing is scheduled, and
    // checkForUpdates() emits nothing.
    Updater updater(QUrl(), "1.2.0");
    QSignalSpy finished(&updater, &Updater::checkFinished);
    QVERIFY(!updater.canCheckForUpdates());
    updater.start();
    QVERIFY(!updater.canCheckForUpdates());
    QVERIFY(!updater.nextAutomaticCheck());
    updater.checkForUpdates();
    QVERIFY(!updater.canCheckForUpdates());
    QVERIFY(finished.isEmpty());
}

void TestUpdater::automaticCheckIsDaily()
{
    QTemporaryDir dir;
    const QUrl feedURL = QUrl::fromLocalFile(dir.filePath("appcast.xml"));
    {
        // Never checked: the first check comes shortly after the start.
        Updater updater(optionsFor(feedURL, dir.path()));
        updater.start();
        QVERIFY(updater.nextAutomaticCheck());
        // No updater.json yet, so the first check is due within 60 s of the start.
        QVERIFY(QDateTime::currentDateTimeUtc().secsTo(*updater.nextAutomaticCheck()) <= 60);
    }
    QFile state(dir.filePath("updater.json"));
    QVERIFY(state.open(QIODevice::WriteOnly));
    // Records a check two hours ago: 24 h - 2 h = 22 h, about 79200 s, with 120 s allowed either
    // way.
    state.write(QJsonDocument(
        QJsonObject {
            {"lastCheck", QDateTime::currentDateTimeUtc().addSecs(-2 * 3600).toString(Qt::ISODateWithMs)}})
                    .toJson());
    state.close();
    {
        // Checked two hours ago: the next one is due in about 22 hours.
        Updater updater(optionsFor(feedURL, dir.path()));
        updater.start();
        const qint64 seconds = QDateTime::currentDateTimeUtc().secsTo(*updater.nextAutomaticCheck());
        QVERIFY2(qAbs(seconds - 22 * 3600) < 120, qPrintable(QString::number(seconds)));

        // A check runs, is remembered, and the next is a day later.
        updater.checkInBackground();
        QVERIFY(QDateTime::currentDateTimeUtc().secsTo(*updater.nextAutomaticCheck()) > 23 * 3600);
    }
    // After the updater is gone, the file holds a lastCheck within a minute of now.
    QVERIFY(state.open(QIODevice::ReadOnly));
    const QDateTime remembered = QDateTime::fromString(
        QJsonDocument::fromJson(state.readAll()).object().value("lastCheck").toString(), Qt::ISODateWithMs);
    QVERIFY(qAbs(remembered.secsTo(QDateTime::currentDateTimeUtc())) < 60);
}

QTEST_GUILESS_MAIN(TestUpdater)
#include "tst_updater.moc"
