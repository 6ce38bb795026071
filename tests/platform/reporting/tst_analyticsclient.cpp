#include "AnalyticsClient.h"
#include "RetrySchedule.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using orvane::AnalyticsClient;
using std::chrono::milliseconds;

namespace {

quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

AnalyticsClient::Configuration configurationIn(
    const QString &dir, const QString &version = "1.0", const QString &build = "1", bool lifecycle = false)
{
    AnalyticsClient::Configuration configuration {
        "write-key", QUrl(), dir, "Orvane Test", version, build, lifecycle};
    configuration.retryBase = milliseconds(50);
    return configuration;
}

QStringList eventNames(const QList<QJsonObject> &messages)
{
    QStringList names;
    for (const QJsonObject &message : messages)
        names << message.value("event").toString(message.value("type").toString());
    return names;
}

} // namespace

class TestAnalyticsClient : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void retrySchedule_data();
    void retrySchedule();
    void batchURL_data();
    void batchURL();
    void messagesCarryIdentityAndContext();
    void queuedBeforeTrackReturns();
    void survivesAKillBeforeUpload();
    void queueIsBounded();
    void lifecycleEventsFollowTheStoredVersion();
    void corruptFilesAreSetAside();
    void unreachableServerKeepsEverythingAndBacksOff();
};

void TestAnalyticsClient::retrySchedule_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("serverDelay");
    QTest::addColumn<int>("expected");
    // Base 2 s, ceiling 60 s.
    QTest::addRow("first failure") << 1 << 0 << 2000;
    QTest::addRow("doubles") << 2 << 0 << 4000;
    QTest::addRow("doubles again") << 4 << 0 << 16000;
    QTest::addRow("capped") << 6 << 0 << 60000;
    QTest::addRow("stays capped") << 40 << 0 << 60000;
    QTest::addRow("server asks for longer") << 1 << 30000 << 30000;
    QTest::addRow("server asks for shorter") << 4 << 1000 << 16000;
    QTest::addRow("server asks too much") << 1 << 3600000 << 60000;
}

void TestAnalyticsClient::retrySchedule()
{
    QFETCH(int, failures);
    QFETCH(int, serverDelay);
    QFETCH(int, expected);
    orvane::RetrySchedule schedule(milliseconds(2000), milliseconds(60000));
    QCOMPARE(schedule.delayAfter(0).count(), 0);
    milliseconds delay {};
    for (int i = 0; i < failures; ++i)
        delay = schedule.failed(i == failures - 1 ? milliseconds(serverDelay) : milliseconds(0));
    QCOMPARE(int(delay.count()), expected);
    QCOMPARE(schedule.failures(), failures);
    schedule.succeeded();
    QCOMPARE(int(schedule.failed().count()), 2000);
}

void TestAnalyticsClient::batchURL_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("expected");
    QTest::addRow("host only") << "https://analytics.example.test"
                               << "https://analytics.example.test/v1/batch";
    QTest::addRow("path prefix") << "http://127.0.0.1:4000/analytics/"
                                 << "http://127.0.0.1:4000/analytics/v1/batch";
    QTest::addRow("already complete") << "http://127.0.0.1:4000/v1/batch"
                                      << "http://127.0.0.1:4000/v1/batch";
}

void TestAnalyticsClient::batchURL()
{
    QFETCH(QString, endpoint);
    QFETCH(QString, expected);
    QCOMPARE(AnalyticsClient::batchURL(QUrl(endpoint)).toString(), expected);
}

void TestAnalyticsClient::messagesCarryIdentityAndContext()
{
    QTemporaryDir dir;
    AnalyticsClient client(configurationIn(dir.path(), "2.1", "34"));
    client.track("Signed In", {{"provider", "email"}});
    client.identify("u-1", {{"email", "viewer@example.test"}});
    client.track("Download Started", {{"screening_id", "e1"}, {"estimated_bytes", qint64(5'000'000'000)}});
    client.reset();
    client.track("Signed Out", {{"reason", "user"}});

    const auto messages = client.pendingMessages();
    QCOMPARE(eventNames(messages), (QStringList {"Signed In", "identify", "Download Started", "Signed Out"}));
    QStringList ids;
    for (const QJsonObject &message : messages) {
        QCOMPARE(message.value("anonymousId").toString(), client.anonymousId());
        QVERIFY(QDateTime::fromString(message.value("timestamp").toString(), Qt::ISODateWithMs).isValid());
        const QJsonObject app = message.value("context").toObject().value("app").toObject();
        QCOMPARE(app.value("name").toString(), QStringLiteral("Orvane Test"));
        QCOMPARE(app.value("version").toString(), QStringLiteral("2.1"));
        QCOMPARE(app.value("build").toString(), QStringLiteral("34"));
        QVERIFY(
            !message.value("context").toObject().value("os").toObject().value("name").toString().isEmpty());
        ids << message.value("messageId").toString();
    }
    QCOMPARE(QSet<QString>(ids.begin(), ids.end()).size(), 4);
    QCOMPARE(client.pendingUploads(), ids);

    QVERIFY(!messages.at(0).contains("userId"));
    QCOMPARE(messages.at(1).value("userId").toString(), QStringLiteral("u-1"));
    QCOMPARE(messages.at(1).value("traits").toObject().value("email").toString(),
        QStringLiteral("viewer@example.test"));
    QCOMPARE(messages.at(2).value("userId").toString(), QStringLiteral("u-1"));
    QCOMPARE(
        messages.at(2).value("properties").toObject().value("estimated_bytes").toInteger(), 5'000'000'000);
    QVERIFY(!messages.at(3).contains("userId"));
}

void TestAnalyticsClient::queuedBeforeTrackReturns()
{
    QTemporaryDir dir;
    AnalyticsClient first(configurationIn(dir.path()));
    first.identify("u-1");
    first.track("Playback Started", {{"screening_id", "e1"}});
    // While the first client still lives, the disk already holds everything, identity included.
    AnalyticsClient second(configurationIn(dir.path()));
    QCOMPARE(eventNames(second.pendingMessages()), (QStringList {"identify", "Playback Started"}));
    QCOMPARE(second.anonymousId(), first.anonymousId());
    QCOMPARE(second.userId(), QStringLiteral("u-1"));
}

void TestAnalyticsClient::survivesAKillBeforeUpload()
{
    QTemporaryDir dir;
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ORVANE_ANALYTICS_DIR", dir.path());
    child.setProcessEnvironment(environment);
    child.start(qEnvironmentVariable("ORVANE_CRASH_HELPER"), {"track-then-kill", "25"});
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    AnalyticsClient next(configurationIn(dir.path()));
    const auto messages = next.pendingMessages();
    // The helper's own lifecycle events, its identify, then every event in order.
    QCOMPARE(messages.size(), 2 + 1 + 25);
    QCOMPARE(eventNames(messages).mid(0, 3),
        (QStringList {
            AnalyticsClient::applicationInstalled, AnalyticsClient::applicationOpened, "identify"}));
    for (int i = 0; i < 25; ++i)
        QCOMPARE(messages.at(3 + i).value("properties").toObject().value("index").toInt(), i);
    QCOMPARE(next.userId(), QStringLiteral("user-7"));
}

void TestAnalyticsClient::queueIsBounded()
{
    QTemporaryDir dir;
    auto configuration = configurationIn(dir.path());
    configuration.maxQueuedMessages = 5;
    {
        AnalyticsClient client(configuration);
        for (int i = 0; i < 8; ++i)
            client.track("Event", {{"index", i}});
        QCOMPARE(client.pendingMessages().size(), 5);
        QCOMPARE(client.pendingMessages().first().value("properties").toObject().value("index").toInt(), 3);
        QCOMPARE(QDir(dir.path() + "/queue").entryList(QDir::Files).size(), 5);
    }
    // A lower cap in a later run trims what is on disk.
    configuration.maxQueuedMessages = 2;
    AnalyticsClient later(configuration);
    QCOMPARE(later.pendingMessages().size(), 2);
    QCOMPARE(later.pendingMessages().first().value("properties").toObject().value("index").toInt(), 6);
    QCOMPARE(QDir(dir.path() + "/queue").entryList(QDir::Files).size(), 2);
}

void TestAnalyticsClient::lifecycleEventsFollowTheStoredVersion()
{
    struct Run
    {
        QString version, build;
        QStringList expected;
    };
    const QList<Run> runs {
        {"1.0", "1", {AnalyticsClient::applicationInstalled, AnalyticsClient::applicationOpened}},
        {"1.0", "1", {AnalyticsClient::applicationOpened}},
        {"1.0", "2", {AnalyticsClient::applicationUpdated, AnalyticsClient::applicationOpened}},
        {"1.1", "2", {AnalyticsClient::applicationUpdated, AnalyticsClient::applicationOpened}},
    };
    QTemporaryDir dir;
    QString anonymousId;
    QString previousVersion = "1.0", previousBuild = "1";
    for (const Run &run : runs) {
        AnalyticsClient client(configurationIn(dir.path(), run.version, run.build, true));
        const auto messages = client.pendingMessages();
        const auto fresh = messages.mid(messages.size() - run.expected.size());
        QCOMPARE(eventNames(fresh), run.expected);
        const QJsonObject properties = fresh.first().value("properties").toObject();
        QCOMPARE(properties.value("version").toString(), run.version);
        QCOMPARE(properties.value("build").toString(), run.build);
        if (run.expected.first() == AnalyticsClient::applicationUpdated) {
            QCOMPARE(properties.value("previous_version").toString(), previousVersion);
            QCOMPARE(properties.value("previous_build").toString(), previousBuild);
        }
        if (anonymousId.isEmpty())
            anonymousId = client.anonymousId();
        QCOMPARE(client.anonymousId(), anonymousId);
        previousVersion = run.version;
        previousBuild = run.build;
    }
}

void TestAnalyticsClient::corruptFilesAreSetAside()
{
    QTemporaryDir dir;
    {
        AnalyticsClient client(configurationIn(dir.path()));
        client.track("Kept");
    }
    QDir queue(dir.path() + "/queue");
    QFile broken(queue.filePath("0000000000000000-broken.json"));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write("{\"type\":\"tra");
    broken.close();
    QFile state(dir.path() + "/state.json");
    QVERIFY(state.open(QIODevice::WriteOnly | QIODevice::Truncate));
    state.write("not json");
    state.close();

    AnalyticsClient client(configurationIn(dir.path()));
    QCOMPARE(eventNames(client.pendingMessages()), QStringList {"Kept"});
    QVERIFY(QFile::exists(broken.fileName() + ".corrupt"));
    QVERIFY(QFile::exists(state.fileName() + ".corrupt"));
    QVERIFY(!client.anonymousId().isEmpty());
}

void TestAnalyticsClient::unreachableServerKeepsEverythingAndBacksOff()
{
    QTemporaryDir dir;
    auto configuration = configurationIn(dir.path());
    configuration.endpoint = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort()));
    configuration.flushAt = 2;
    AnalyticsClient client(configuration);
    QSignalSpy failed(&client, &AnalyticsClient::uploadFailed);
    client.track("One");
    QVERIFY(failed.isEmpty());
    client.track("Two"); // reaches flushAt
    QVERIFY(failed.wait(10000));
    QCOMPARE(failed.last().at(0).toInt(), 0);
    QCOMPARE(failed.last().at(1).value<milliseconds>(), milliseconds(50));
    QVERIFY(failed.wait(10000));
    QCOMPARE(failed.last().at(1).value<milliseconds>(), milliseconds(100));
    QCOMPARE(client.consecutiveFailures(), 2);
    QCOMPARE(eventNames(client.pendingMessages()), (QStringList {"One", "Two"}));
    // The termination query tries once more within its bound and keeps what it could not send.
    QCOMPARE(client.pendingUploads().size(), 2);
    QCOMPARE(client.consecutiveFailures(), 3);
}

QTEST_GUILESS_MAIN(TestAnalyticsClient)
#include "tst_analyticsclient.moc"
