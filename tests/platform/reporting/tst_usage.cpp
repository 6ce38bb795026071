/*
 * Tests UsageReporter and the Usage free functions against an AnalyticsClient whose output is read
 * from its pending queue, so no service is involved. Event names follow the enum's order. identify
 * adds a new identify message only when the user or e-mail differs from the last one, and reset
 * clears that memory. A reporter without a client ignores every call. Screening properties are
 * checked for demo detection by id prefix and for hours until the start, rounded to one decimal.
 */
#include "AnalyticsClient.h"
#include "Usage.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

using orvane::AnalyticsClient;
using orvane::UsageReporter;
namespace Usage = orvane::Usage;

class TestUsage : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void eventNames();
    void identifyAndReset_data();
    void identifyAndReset();
    void withoutClientNothingHappens();
    void screeningProperties_data();
    void screeningProperties();
};

void TestUsage::eventNames()
{
    const QStringList expected {"Signed In", "Sign In Failed", "Signed Out", "Download Started",
        "Download Completed", "Download Failed", "Download Cancelled", "Playback Started", "Playback Failed",
        "Playback Stopped"};
    for (int i = 0; i < expected.size(); ++i)
        QCOMPARE(UsageReporter::name(UsageReporter::Event(i)), expected.at(i));
}

// Each step: "identify <user> [<email>]" or "reset". The column counts the identify calls the
// client saw and the resets it received.
void TestUsage::identifyAndReset_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("identifies");
    QTest::addColumn<bool>("identifiedAtEnd");

    // An identical repeat is not sent again, so only one identify message is queued.
    QTest::addRow("same user twice") << QStringList {"identify u1 a@x.test", "identify u1 a@x.test"} << 1
                                     << true;
    QTest::addRow("no e-mail twice") << QStringList {"identify u1", "identify u1"} << 1 << true;
    QTest::addRow("e-mail changes") << QStringList {"identify u1 a@x.test", "identify u1 b@x.test"} << 2
                                    << true;
    QTest::addRow("e-mail appears") << QStringList {"identify u1", "identify u1 a@x.test"} << 2 << true;
    QTest::addRow("reset without identify") << QStringList {"reset"} << 0 << false;
    // After reset, the same user and e-mail count as new and are sent again.
    QTest::addRow("reset, then same user again")
        << QStringList {"identify u1 a@x.test", "reset", "identify u1 a@x.test"} << 2 << true;
}

void TestUsage::identifyAndReset()
{
    QFETCH(QStringList, steps);
    QFETCH(int, identifies);
    QFETCH(bool, identifiedAtEnd);
    QTemporaryDir dir;
    AnalyticsClient client({"key", QUrl("http://127.0.0.1:9"), dir.path(), "Orvane", "1", "1", false});
    UsageReporter usage(&client);

    for (const QString &step : steps) {
        // The second word is the user, and an optional third word is the e-mail.
        const QStringList words = step.split(' ');
        if (words.first() == "reset")
            usage.reset();
        else
            usage.identify(
                words.at(1), words.size() > 2 ? std::optional<QString>(words.at(2)) : std::nullopt);
    }
    const auto messages = client.pendingMessages();
    const auto seen = std::count_if(
        messages.begin(), messages.end(), [](const QJsonObject &m) { return m.value("type") == "identify"; });
    QCOMPARE(int(seen), identifies);
    QCOMPARE(usage.identified().has_value(), identifiedAtEnd);
    // After a final reset the client's userId is empty too, not only the reporter's record.
    QCOMPARE(client.userId().isEmpty(), !identifiedAtEnd);
    // When the last step gave an e-mail, the newest pending message must be the identify that
    // carries it.
    if (identifies > 0 && steps.last().split(' ').size() > 2) {
        const QJsonObject &last = messages.last();
        QCOMPARE(last.value("traits").toObject().value("email").toString(), steps.last().split(' ').at(2));
    }
}

void TestUsage::withoutClientNothingHappens()
{
    // With a null client, identify, track and reset must all return without effect or crash.
    UsageReporter usage(nullptr);
    usage.identify("u1", QString("a@x.test"));
    usage.track(UsageReporter::Event::SignedIn, {{"provider", "email"}});
    usage.reset();
    QVERIFY(!usage.analytics());
    QVERIFY(!usage.identified());
    // This test binary's build carries no write key: the process has no client at all.
    QVERIFY(!Usage::analytics());
    // Must do nothing when the process has no client.
    Usage::track(Usage::Event::PlaybackStarted);
}

void TestUsage::screeningProperties_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<qint64>("secondsUntilStart"); // INT64_MIN: no start
    QTest::addColumn<bool>("isDemo");
    QTest::addColumn<QVariant>("hours");

    // 90 minutes is exactly 1.5 hours.
    QTest::addRow("90 minutes ahead") << "e1" << qint64(90 * 60) << false << QVariant(1.5);
    // -20 minutes is -0.333 hours, which rounds to -0.3.
    QTest::addRow("20 minutes past") << "e1" << qint64(-20 * 60) << false << QVariant(-0.3);
    // 3 minutes is 0.05 hours, which rounds to 0.1, and -3 minutes rounds to -0.1.
    QTest::addRow("half rounds away from zero") << "e1" << qint64(3 * 60) << false << QVariant(0.1);
    QTest::addRow("negative half too") << "e1" << qint64(-3 * 60) << false << QVariant(-0.1);
    // An invalid QVariant means the hours key must be absent because there is no start.
    QTest::addRow("demo without start")
        << "demo-longquiet" << std::numeric_limits<qint64>::min() << true << QVariant();
    // The id only contains "demo-" and does not start with it, so is_demo stays false; a start
    // equal to now still gives 0.0.
    QTest::addRow("demo- only as prefix") << "x-demo-1" << qint64(0) << false << QVariant(0.0);
}

void TestUsage::screeningProperties()
{
    QFETCH(QString, id);
    QFETCH(qint64, secondsUntilStart);
    QFETCH(bool, isDemo);
    QFETCH(QVariant, hours);
    // A fixed now keeps the hours independent of the clock.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    std::optional<QDateTime> start;
    if (secondsUntilStart != std::numeric_limits<qint64>::min())
        start = now.addSecs(secondsUntilStart);

    const auto properties = Usage::screening(id, "Long Quiet", start, now);
    QCOMPARE(properties.value("screening_id").toString(), id);
    QCOMPARE(properties.value("film_title").toString(), QStringLiteral("Long Quiet"));
    QCOMPARE(properties.value("is_demo").toBool(), isDemo);
    // hours_until_screening is present exactly when a start time was given.
    QCOMPARE(properties.contains("hours_until_screening"), hours.isValid());
    if (hours.isValid())
        QCOMPARE(properties.value("hours_until_screening").toDouble(), hours.toDouble());
}

QTEST_GUILESS_MAIN(TestUsage)
#include "tst_usage.moc"
