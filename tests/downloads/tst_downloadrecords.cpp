/*
 * Tests how download records survive being written to and read from JSON, and how DownloadStore
 * keeps that file on disk. fullRecord fills every optional field, including millisecond fractions,
 * so a round trip proves nothing is lost, while the decode rows show that one bad field makes the
 * whole array undecodable. The store tests run in temporary folders: a missing file loads as
 * empty, and an undecodable file is set aside under a .corrupt name at the next save. A save that
 * fails on a full tmpfs or under a file-size limit must leave the earlier file byte for byte
 * intact.
 */
#include "DownloadRecord.h"
#include "DownloadStore.h"
#include "FullDisk.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace orvane;

namespace {
// Builds a UTC time from whole Unix seconds so the rows stay free of local time-zone effects.
QDateTime at(qint64 unixSeconds)
{
    return QDateTime::fromSecsSinceEpoch(unixSeconds, Qt::UTC);
}

// Sets every optional field; rentalEnd and startedAt carry 250 ms and 125 ms, and pausedProgress
// is fractional, so the round trip also checks precision.
DownloadRecord fullRecord()
{
    DownloadRecord record;
    record.rentalId = "evt-1";
    record.slug = "evt-1";
    record.title = "Long Quiet";
    record.assetId = "4c3a";
    record.rentalEnd = QDateTime::fromMSecsSinceEpoch(1'800'086'400'250, Qt::UTC);
    record.eventStart = at(1'800'000'000);
    record.userId = "u-7";
    record.banner = "banner.jpg";
    record.moviePath = "/data/packages/evt-1.movpkg";
    record.state = DownloadRecord::State::Downloaded;
    record.pausedProgress = 0.429;
    record.startedAt = QDateTime::fromMSecsSinceEpoch(1'799'990'000'125, Qt::UTC);
    record.notBefore = at(1'799'740'800);
    record.peakBitRate = 2'500'000;
    record.height = 720;
    record.estimatedBytes = 2'700'000'000;
    record.damagedFiles = QStringList {"video/00001.ts", "audio1/00000.aac"};
    return record;
}
} // namespace

class TestDownloadRecords : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decode_data();
    void decode();
    void roundTrip();
    void screeningStart_data();
    void screeningStart();
    void storeLoadsNothingFromNothing();
    void undecodableFileIsKeptAsideBeforeTheNextSave();
    void aFailedSaveKeepsTheOldFileWhole_data();
    void aFailedSaveKeepsTheOldFileWhole();
};

void TestDownloadRecords::decode_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("count"); // -1: undecodable

    // A record with just the four keys the rows treat as required; each row below removes or
    // corrupts one thing.
    const QByteArray minimal = R"({"rentalId":"a","slug":"a","title":"T","state":"failed"})";
    QTest::addRow("empty array") << QByteArray("[]") << 0;
    QTest::addRow("only required keys") << "[" + minimal + "]" << 1;
    // A null value decodes as an absent field, as the single-record check in decode confirms.
    QTest::addRow("nulls are absent") << QByteArray(
        R"([{"rentalId":"a","slug":"a","title":"T","state":"downloading","moviePath":null,"rentalEnd":null}])")
                                      << 1;
    QTest::addRow("unknown keys ignored")
        << QByteArray(R"([{"rentalId":"a","slug":"a","title":"T","state":"downloaded","extra":[1]}])") << 1;
    // The states accepted in these rows are failed, downloading and downloaded; paused makes the
    // whole decode fail.
    QTest::addRow("state paused") << QByteArray(
        R"([{"rentalId":"a","slug":"a","title":"T","state":"paused"}])")
                                  << -1;
    // The second record lacks title, and decode fails as a whole rather than returning the first
    // record.
    QTest::addRow("one bad record spoils all")
        << "[" + minimal + R"(,{"rentalId":"b","slug":"b","state":"failed"}])" << -1;
    // Dates must be numbers, so an ISO date string is rejected.
    QTest::addRow("date as string") << QByteArray(
        R"([{"rentalId":"a","slug":"a","title":"T","state":"failed","startedAt":"2026-01-01"}])")
                                    << -1;
    QTest::addRow("damaged, no file named")
        << QByteArray(R"([{"rentalId":"a","slug":"a","title":"T","state":"downloaded","damagedFiles":[]}])")
        << 1;
    // damagedFiles may be empty but must hold only strings.
    QTest::addRow("damaged files not paths")
        << QByteArray(R"([{"rentalId":"a","slug":"a","title":"T","state":"downloaded","damagedFiles":[3]}])")
        << -1;
    QTest::addRow("id as number") << QByteArray(R"([{"rentalId":7,"slug":"a","title":"T","state":"failed"}])")
                                  << -1;
    QTest::addRow("not an array") << QByteArray(R"({"rentalId":"a"})") << -1;
    QTest::addRow("truncated") << QByteArray(R"([{"rentalId":"a","slug")") << -1;
}

void TestDownloadRecords::decode()
{
    QFETCH(QByteArray, json);
    QFETCH(int, count);
    const auto records = DownloadRecordJSON::decode(json);
    // A count of −1 means decode returns no value at all, not an empty list.
    QCOMPARE(records.has_value(), count >= 0);
    if (!records)
        return;
    QCOMPARE(records->size(), count);
    // For every single-record row, each optional must come back absent, whether it was missing or
    // null in the JSON.
    if (count == 1) {
        const DownloadRecord &record = records->first();
        QVERIFY(!record.assetId && !record.rentalEnd && !record.eventStart && !record.userId && !record.banner
            && !record.moviePath && !record.pausedProgress && !record.startedAt);
    }
}

void TestDownloadRecords::roundTrip()
{
    DownloadRecord sparse;
    sparse.rentalId = "demo-longquiet";
    sparse.slug = "demo-longquiet";
    sparse.title = "Demo";
    sparse.state = DownloadRecord::State::Downloading;
    const QList<DownloadRecord> records {fullRecord(), sparse};

    const QJsonArray encoded = DownloadRecordJSON::encode(records);
    // Absent optionals are left out, not written as null.
    QCOMPARE(encoded.at(1).toObject().keys(), (QStringList {"rentalId", "slug", "state", "title"}));
    // Dates count seconds from 2001-01-01 UTC.
    QCOMPARE(encoded.at(0).toObject().value("eventStart").toDouble(), 1'800'000'000.0 - 978'307'200.0);
    QCOMPARE(encoded.at(0).toObject().value("state").toString(), QStringLiteral("downloaded"));

    const auto decoded = DownloadRecordJSON::decode(QJsonDocument(encoded).toJson());
    QVERIFY(decoded);
    // Equality covers every field, so millisecond times and the fractional progress must survive
    // the JSON text.
    QCOMPARE(*decoded, records);
}

void TestDownloadRecords::screeningStart_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QDateTime>("eventStart");
    QTest::addColumn<QDateTime>("rentalEnd");
    QTest::addColumn<QDateTime>("expected");

    // The demo-x id gets no screening start even with both dates set.
    QTest::addRow("demo has none") << "demo-x" << at(1000000) << at(2000000) << QDateTime();
    QTest::addRow("event start") << "e" << at(1000000) << at(2000000) << at(1000000);
    // Without an event start, the fallback is one day before the rental end: 2,000,000 − 86,400 =
    // 1,913,600.
    QTest::addRow("a day before the end") << "e" << QDateTime() << at(2000000) << at(2000000 - 86400);
    QTest::addRow("neither") << "e" << QDateTime() << QDateTime() << QDateTime();
}

void TestDownloadRecords::screeningStart()
{
    QFETCH(QString, id);
    QFETCH(QDateTime, eventStart);
    QFETCH(QDateTime, rentalEnd);
    QFETCH(QDateTime, expected);
    DownloadRecord record;
    record.rentalId = id;
    // Invalid dates stand for absent fields, so the optionals are set only for valid ones.
    if (eventStart.isValid())
        record.eventStart = eventStart;
    if (rentalEnd.isValid())
        record.rentalEnd = rentalEnd;
    QCOMPARE(record.screeningStart().value_or(QDateTime()), expected);
}

void TestDownloadRecords::storeLoadsNothingFromNothing()
{
    QTemporaryDir dir;
    // The support subfolder does not exist yet, so the save below must create it.
    const QString path = dir.filePath("support/downloads.json");
    DownloadStore store(path);
    QVERIFY(store.load().isEmpty());
    QVERIFY(!QFile::exists(path)); // not created until the first change
    QVERIFY(store.save({fullRecord()}));
    // A fresh store on the same path reads the saved record back.
    QCOMPARE(DownloadStore(path).load(), QList<DownloadRecord> {fullRecord()});
}

void TestDownloadRecords::undecodableFileIsKeptAsideBeforeTheNextSave()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("downloads.json");
    const QByteArray damaged = R"([{"rentalId":"a","slug":"a","title":"T","state":"paused"}])";
    {
        // The file closes at the end of this block, so its bytes are on disk before the store
        // reads them.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(damaged);
    }
    DownloadStore store(path);
    // Loading gives up on the bad file without moving or deleting it.
    QVERIFY(store.load().isEmpty());
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList {"downloads.json"});

    // The bad bytes are kept, unchanged, beside the new file under a .corrupt suffix.
    QVERIFY(store.save({fullRecord()}));
    QFile kept(dir.filePath("downloads.json.corrupt"));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), damaged);
    QCOMPARE(DownloadStore(path).load().size(), 1);
}

void TestDownloadRecords::aFailedSaveKeepsTheOldFileWhole_data()
{
    QTest::addColumn<bool>("onFullDisk");
    // Runs once on a filled tmpfs and once under a process file-size limit; the first row is
    // skipped when the tmpfs is not mounted.
    QTest::addRow("full tmpfs") << true;
    QTest::addRow("file size limit") << false;
}

void TestDownloadRecords::aFailedSaveKeepsTheOldFileWhole()
{
    QFETCH(bool, onFullDisk);
    orvane::test::FullDisk disk;
    QTemporaryDir plain;
    if (onFullDisk && !disk.isMounted())
        QSKIP(qPrintable(disk.problem + QStringLiteral("; the file size limit row covers the failed write")));
    const QString folder = onFullDisk ? disk.path() : plain.path();
    const QString path = QDir(folder).filePath("downloads.json");
    DownloadStore store(path);
    QVERIFY(store.save({fullRecord()}));
    QFile before(path);
    QVERIFY(before.open(QIODevice::ReadOnly));
    const QByteArray saved = before.readAll();
    before.close();

    QList<DownloadRecord> many;
    // 400 copies with distinct ids make a file far larger than the one saved above.
    for (int i = 0; i < 400; ++i) {
        DownloadRecord record = fullRecord();
        record.rentalId = QStringLiteral("evt-%1").arg(i);
        many << record;
    }
    {
        // The limit lives in an optional scoped to this block and is set to the saved size plus
        // 100 bytes, which the large list exceeds.
        std::optional<orvane::test::FileSizeLimit> limit;
        if (onFullDisk)
            QVERIFY(disk.fill());
        else
            limit.emplace(rlim_t(saved.size() + 100));
        // save reports the failed write by returning false.
        QVERIFY(!store.save(many));
    }
    QFile after(path);
    QVERIFY(after.open(QIODevice::ReadOnly));
    QCOMPARE(after.readAll(), saved);
    // The old file still decodes to exactly the one record.
    QCOMPARE(DownloadStore(path).load(), QList<DownloadRecord> {fullRecord()});
    // Nothing half-written is left beside it.
    QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList {"downloads.json"});

    // With room again the same store writes the new list.
    if (onFullDisk)
        disk.freeSpace();
    // The same store object, not a new one, saves the large list once the block has ended and, on
    // tmpfs, space has been freed.
    QVERIFY(store.save(many));
    QCOMPARE(DownloadStore(path).load().size(), 400);
}

// Runs without a GUI application, since only files and JSON are involved.
QTEST_GUILESS_MAIN(TestDownloadRecords)
#include "tst_downloadrecords.moc"
