#include "CardTexts.h"

#include <QTest>

using namespace orvane;

class TestCardTexts : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void countdown_data();
    void countdown();
    void notDownloaded_data();
    void notDownloaded();
    void progress();
    void downloadTitle();
};

void TestCardTexts::countdown_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::addRow("59 s") << qint64(59'000) << "0:59";
    QTest::addRow("125 s") << qint64(125'000) << "2:05";
    QTest::addRow("fraction truncated") << qint64(59'999) << "0:59";
    QTest::addRow("just short of an hour") << qint64(3'599'000) << "59:59";
    QTest::addRow("one hour") << qint64(3'600'000) << "1h 0m";
    QTest::addRow("5h 12m") << qint64((5 * 3600 + 12 * 60 + 30) * 1000LL) << "5h 12m";
    QTest::addRow("one day") << qint64(86'400'000) << "1d 0h";
    QTest::addRow("2d 5h") << qint64((2 * 86400 + 5 * 3600 + 59 * 60) * 1000LL) << "2d 5h";
}

void TestCardTexts::countdown()
{
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    const QDateTime from = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    QCOMPARE(CardTexts::countdown(from.addMSecs(ms), from), text);
}

void TestCardTexts::notDownloaded_data()
{
    QTest::addColumn<int>("hoursAhead"); // 0: no start
    QTest::addColumn<QString>("text");
    QTest::addRow("60 h ahead") << 60 << "Not downloaded \u2014 event in 2 days";
    QTest::addRow("40 h ahead") << 40 << "Not downloaded \u2014 event is soon";
    QTest::addRow("past") << -1 << "Not downloaded";
    QTest::addRow("no start") << 0 << "Not downloaded";
}

void TestCardTexts::notDownloaded()
{
    QFETCH(int, hoursAhead);
    QFETCH(QString, text);
    // Noon local time, so the hour counts map to whole calendar days whatever the zone.
    const QDateTime now(QDate(2026, 6, 10), QTime(12, 0), Qt::LocalTime);
    std::optional<QDateTime> start;
    if (hoursAhead != 0)
        start = now.addSecs(hoursAhead * 3600LL);
    QCOMPARE(CardTexts::notDownloadedLabel(start, now), text);
}

void TestCardTexts::progress()
{
    QCOMPARE(CardTexts::progressText(0.429, true), QStringLiteral("Paused \u2014 42%"));
    QCOMPARE(CardTexts::progressText(0.999, false), QStringLiteral("Downloading 99%"));
    QCOMPARE(CardTexts::progressText(0, false), QStringLiteral("Downloading 0%"));
    QCOMPARE(CardTexts::percent(0.379), 37);
}

void TestCardTexts::downloadTitle()
{
    const DownloadQuality hd {1080, 6e6, 2'500'000'000};
    const DownloadQuality sd {720, 3e6, {}};
    QCOMPARE(CardTexts::downloadTitle({hd, sd}, sd), QStringLiteral("Download 720p"));
    QCOMPARE(CardTexts::downloadTitle({hd, sd}, std::nullopt), QStringLiteral("Download"));
    QCOMPARE(CardTexts::downloadTitle({hd}, hd), QStringLiteral("Download"));
    QCOMPARE(CardTexts::downloadTitle({}, hd), QStringLiteral("Download"));
}

QTEST_GUILESS_MAIN(TestCardTexts)
#include "tst_cardtexts.moc"
