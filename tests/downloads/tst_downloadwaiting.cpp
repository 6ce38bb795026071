/*
 * Checks the one-line status text that waitingLine builds from a DownloadWaiting against a fixed
 * clock in UTC. A DownloadWaiting holds a reason, the time of the next attempt and the bytes to
 * free. Each row gives the next attempt as milliseconds from that clock, and lines() turns it into
 * an absolute time. The expected text switches from a countdown in seconds to a clock time once
 * the attempt is a minute or more away.
 */
#include "DownloadWaiting.h"

#include <QTest>

using orvane::DownloadWaiting;

// Lets the Reason enum be stored in a QTest data column and read back with QFETCH.
Q_DECLARE_METATYPE(DownloadWaiting::Reason)

class TestDownloadWaiting : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void lines_data();
    void lines();
};

void TestDownloadWaiting::lines_data()
{
    QTest::addColumn<DownloadWaiting::Reason>("reason");
    // Stored as an offset rather than a time so that each row stays tied to the single clock built
    // in lines().
    QTest::addColumn<qint64>("msAhead"); // of the next attempt; -1: not known
    QTest::addColumn<qint64>("bytesNeeded");
    QTest::addColumn<QString>("line");

    using R = DownloadWaiting::Reason;
    QTest::addRow("not waiting") << R::None << qint64(5000) << qint64(0) << QString();
    QTest::addRow("network, in 12 s")
        << R::Network << qint64(12000) << qint64(0) << "Waiting for the network — trying again in 12 s";
    // 11200 ms is 11.2 s and is expected as 12 s, so a part of a second rounds up.
    QTest::addRow("a part of a second counts as one")
        << R::Network << qint64(11200) << qint64(0) << "Waiting for the network — trying again in 12 s";
    QTest::addRow("network, time unknown")
        << R::Network << qint64(-1) << qint64(0) << "Waiting for the network";
    QTest::addRow("network, due") << R::Network << qint64(0) << qint64(0)
                                  << "Waiting for the network — trying again now";
    QTest::addRow("server, in 59 s") << R::Server << qint64(59000) << qint64(0)
                                     << "The server is busy — trying again in 59 s";
    // Now is 14:00:30 UTC: a minute or more ahead is a time of day.
    QTest::addRow("server, at 14:05")
        << R::Server << qint64(270000) << qint64(0) << "The server is busy — trying again at 14:05";
    // From 14:00:30, 270000 ms lands on 14:05:00 and 60000 ms on 14:01:30; the latter is expected
    // as 14:01, so the seconds are dropped from the clock time.
    QTest::addRow("server, a minute ahead")
        << R::Server << qint64(60000) << qint64(0) << "The server is busy — trying again at 14:01";
    QTest::addRow("disk full, 1.2 GB")
        << R::DiskFull << qint64(10000) << qint64(1'200'000'000) << "Disk full — free 1.2 GB to go on";
    // 350,040,000 bytes reads as 350 MB and 1,200,000,000 as 1.2 GB, so units step by powers of
    // 1000.
    QTest::addRow("disk full, 350 MB")
        << R::DiskFull << qint64(10000) << qint64(350'040'000) << "Disk full — free 350 MB to go on";
    QTest::addRow("disk full, amount unknown") << R::DiskFull << qint64(-1) << qint64(0) << "Disk full";
}

void TestDownloadWaiting::lines()
{
    QFETCH(DownloadWaiting::Reason, reason);
    QFETCH(qint64, msAhead);
    QFETCH(qint64, bytesNeeded);
    QFETCH(QString, line);
    // A fixed moment keeps the clock-time rows independent of when the test runs.
    const QDateTime now(QDate(2026, 12, 13), QTime(14, 0, 30), QTimeZone::utc());
    // A negative offset becomes an invalid QDateTime, which is how an unknown attempt time reaches
    // waitingLine.
    DownloadWaiting waiting {reason, msAhead < 0 ? QDateTime() : now.addMSecs(msAhead), bytesNeeded};
    QCOMPARE(orvane::waitingLine(waiting, now, QTimeZone::utc()), line);
}

QTEST_GUILESS_MAIN(TestDownloadWaiting)
#include "tst_downloadwaiting.moc"
