// Screenings without a server: turning events into screenings, their derived times, venue times,
// demo screenings and the remembered media table.
#include "CacheFile.h"
#include "FullDisk.h"
#include "OfflineEventItem.h"
#include "OrvaneAPI.h"
#include "ServiceTestSupport.h"

#include <QFile>
#include <QJsonArray>
#include <QTest>

#include <ctime>

using namespace orvane;
using namespace orvane::test;

// QTest runs initTestCase before any other slot, whatever its place in this list.
class TestCatalogue : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void aCacheWriteOnAFullDiskKeepsTheOldCache();
    void initTestCase();
    void parseEvent_data();
    void parseEvent();
    void orderAndStartlessLast();
    void derivedTimes();
    void venueTime_data();
    void venueTime();
    void demoRecords_data();
    void demoRecords();
    void bannerAddresses();
    void mediaTableForms();
    void cachedDemoAtCreation();
};

namespace {

// Smallest event that parses: id, title, start and a release whose nested title object names the
// film; keys in extra are added last, so they replace these.
QJsonObject eventJson(const QString &id, const QJsonValue &start, const QJsonObject &extra = {})
{
    QJsonObject object {{"id", id}, {"title", QString("Screening " + id)}, {"start", start},
        {"release", QJsonObject {{"title", QJsonObject {{"title", QString("Film " + id)}}}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

// Replaces the whole file; a failed QVERIFY here returns from this helper alone, not from the
// calling test.
void writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(contents);
}

QString signInAs(OrvaneAPI &api, const QString &userId)
{
    // Passes an invalid expiry; the returned id is what names the per-user cache files.
    api.completeOAuthSignIn(QUrl("orvane-offline-player://auth?jwt=" + tokenFor(userId, QDateTime())));
    return userId;
}

} // namespace

void TestCatalogue::initTestCase()
{
    // Venue times are compared with the viewer's zone: this one, whatever the machine says.
    qputenv("TZ", "America/New_York");
    // tzset makes the C library reread TZ, which the local-time conversions below then follow.
    tzset();
}

void TestCatalogue::parseEvent_data()
{
    QTest::addColumn<QJsonObject>("json");
    QTest::addColumn<bool>("listed");
    QTest::addColumn<QString>("filmTitle");
    QTest::addColumn<QDateTime>("start"); // invalid: none
    QTest::addColumn<QString>("timeZone"); // empty: none

    const QJsonObject release {{"title", QJsonObject {{"title", "Night Harbour"}}},
        {"hlsUrl", "https://media.example.test/a/hls/master.m3u8"}, {"drmAssetId", "a"},
        {"banner", QJsonObject {{"filename", "b.png"}}}};
    // Every other row copies this one and changes one key, so the slug, stream, asset and banner
    // checks hold for every listed row; the unknown key extra is ignored.
    QJsonObject full {{"id", "e1"}, {"title", "Opening night"}, {"start", "2026-06-12T20:30:00.250Z"},
        {"timezone", "Europe/Berlin"}, {"slug", "night"}, {"release", release}, {"extra", 1}};
    QTest::addRow("complete, fractional start")
        << full << true << "Night Harbour" << QDateTime(QDate(2026, 6, 12), QTime(20, 30, 0, 250), Qt::UTC)
        << "Europe/Berlin";
    QJsonObject plain = full;
    // 22:30 at +02:00 is 20:30 UTC, the same moment as the first row without its 250 ms.
    plain.insert("start", "2026-06-12T22:30:00+02:00");
    QTest::addRow("start with an offset, no fraction")
        << plain << true << "Night Harbour" << QDateTime(QDate(2026, 6, 12), QTime(20, 30), Qt::UTC)
        << "Europe/Berlin";
    // A start that is not a full timestamp, whether a bare date, a number or an impossible day,
    // leaves the screening listed but without a start.
    QJsonObject dateOnly = full;
    dateOnly.insert("start", "2026-06-12");
    QTest::addRow("date without time")
        << dateOnly << true << "Night Harbour" << QDateTime() << "Europe/Berlin";
    QJsonObject numeric = full;
    numeric.insert("start", 1781296200);
    QTest::addRow("numeric start") << numeric << true << "Night Harbour" << QDateTime() << "Europe/Berlin";
    QJsonObject badDay = full;
    badDay.insert("start", "2026-02-30T10:00:00Z");
    QTest::addRow("impossible day") << badDay << true << "Night Harbour" << QDateTime() << "Europe/Berlin";
    QJsonObject unknownZone = full;
    unknownZone.insert("timezone", "Mars/Olympus_Mons");
    // An unknown zone name is dropped while the start is kept.
    QTest::addRow("unknown zone") << unknownZone << true << "Night Harbour"
                                  << QDateTime(QDate(2026, 6, 12), QTime(20, 30, 0, 250), Qt::UTC) << "";
    QJsonObject noFilmTitle = full;
    QJsonObject flatTitle = release;
    flatTitle.insert("title", "flat");
    noFilmTitle.insert("release", flatTitle);
    // When release.title is a plain string, the film title falls back to the event's own title.
    QTest::addRow("no film title object")
        << noFilmTitle << true << "Opening night"
        << QDateTime(QDate(2026, 6, 12), QTime(20, 30, 0, 250), Qt::UTC) << "Europe/Berlin";
    QJsonObject noRelease = full;
    noRelease.remove("release");
    // A missing release, a non-string id or a missing title makes the event unlisted.
    QTest::addRow("no release") << noRelease << false << "" << QDateTime() << "";
    QJsonObject numericId = full;
    numericId.insert("id", 7);
    QTest::addRow("numeric id") << numericId << false << "" << QDateTime() << "";
    QJsonObject noTitle = full;
    noTitle.remove("title");
    QTest::addRow("no title") << noTitle << false << "" << QDateTime() << "";
}

void TestCatalogue::parseEvent()
{
    QFETCH(QJsonObject, json);
    QFETCH(bool, listed);
    QFETCH(QString, filmTitle);
    QFETCH(QDateTime, start);
    QFETCH(QString, timeZone);

    const auto item = OfflineEventItem::parse(json);
    QCOMPARE(item.has_value(), listed);
    if (!item)
        return;
    QCOMPARE(item->filmTitle, filmTitle);
    QCOMPARE(item->start.has_value(), start.isValid());
    if (start.isValid())
        QCOMPARE(*item->start, start);
    QCOMPARE(item->timeZone.has_value(), !timeZone.isEmpty());
    if (item->timeZone)
        QCOMPARE(item->timeZone->id(), timeZone.toUtf8());
    QCOMPARE(item->slug, QStringLiteral("night"));
    QCOMPARE(item->hlsURL, QUrl("https://media.example.test/a/hls/master.m3u8"));
    QCOMPARE(item->drmAssetId, QStringLiteral("a"));
    QCOMPARE(item->banner, QStringLiteral("b.png"));
}

void TestCatalogue::orderAndStartlessLast()
{
    Sandbox sandbox;
    UsageReporter usage(nullptr);
    OrvaneAPI api(sandbox.dependencies(&usage));
    // broken lacks a title and a release and is dropped; "soon" cannot be read as a time, so that
    // event counts as startless.
    const QList<QJsonObject> events {
        eventJson("no-start-1", QJsonValue()),
        eventJson("late", "2026-06-14T10:00:00Z"),
        eventJson("early", "2026-06-10T10:00:00Z"),
        eventJson("tie-a", "2026-06-12T10:00:00Z"),
        QJsonObject {{"id", "broken"}},
        eventJson("tie-b", "2026-06-12T10:00:00.000Z"),
        eventJson("no-start-2", "soon"),
    };
    QStringList ids;
    for (const OfflineEventItem &item : api.parseEvents(events))
        ids << item.id;
    // Dated events come first, by start; tie-a and tie-b share a moment and keep their input
    // order, and startless events follow in input order.
    QCOMPARE(ids, QStringList({"early", "tie-a", "tie-b", "late", "no-start-1", "no-start-2"}));
}

void TestCatalogue::derivedTimes()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    OfflineEventItem inFourDays
        = *OfflineEventItem::parse(eventJson("e4", now.addDays(4).toString(Qt::ISODate)));
    OfflineEventItem inTwoDays
        = *OfflineEventItem::parse(eventJson("e2", now.addDays(2).toString(Qt::ISODate)));
    // Four days out, the download opens in one day, so the window opens three days before the
    // start; two days out that moment has passed and nullopt comes back.
    QVERIFY(inFourDays.downloadOpens(now).has_value());
    // The ISO string drops milliseconds, hence a one-second tolerance.
    QVERIFY(qAbs(inFourDays.downloadOpens(now)->secsTo(now.addDays(1))) <= 1);
    QCOMPARE(inTwoDays.downloadOpens(now), std::nullopt);
    // The license lasts one day past the start.
    QCOMPARE(inTwoDays.licenseEnd(now), inTwoDays.start->addDays(1));

    const OfflineEventItem demo = OfflineEventItem::longQuiet();
    QCOMPARE(demo.downloadOpens(now), std::nullopt);
    QCOMPARE(demo.licenseEnd(now), now.addSecs(7 * 24 * 3600));
    // Always a week from the moment of reading.
    QCOMPARE(demo.licenseEnd(now.addSecs(3600)), now.addSecs(7 * 24 * 3600 + 3600));
    // licenseEnd() with no argument reads the clock, so polling it must see the end move forward
    // as time passes.
    const QDateTime first = *demo.licenseEnd();
    QTRY_VERIFY(*demo.licenseEnd() > first);

    // A screening without a start has neither time.
    OfflineEventItem undated = inTwoDays;
    undated.start.reset();
    QCOMPARE(undated.downloadOpens(now), std::nullopt);
    QCOMPARE(undated.licenseEnd(now), std::nullopt);
}

void TestCatalogue::venueTime_data()
{
    QTest::addColumn<QString>("venueZone"); // empty: unknown
    QTest::addColumn<QString>("expected");

    // 2026-06-12 17:30 UTC is 1:30 PM in New York, 10:30 AM in Los Angeles.
    QTest::addRow("viewer's own zone") << "America/New_York"
                                       << "Friday, Jun 12, 1:30\u202FPM";
    // Toronto shares New York's offset on this date, so no zone name is added; only a different
    // offset gets the venue's zone name, and every time uses a narrow no-break space before AM or
    // PM.
    QTest::addRow("another zone at the same offset") << "America/Toronto"
                                                     << "Friday, Jun 12, 1:30\u202FPM";
    QTest::addRow("elsewhere") << "America/Los_Angeles"
                               << "Friday, Jun 12, 10:30\u202FAM Los Angeles Time";
    // With no venue zone, the viewer's time is shown unlabelled.
    QTest::addRow("zone unknown") << ""
                                  << "Friday, Jun 12, 1:30\u202FPM";
}

void TestCatalogue::venueTime()
{
    QFETCH(QString, venueZone);
    QFETCH(QString, expected);
    OfflineEventItem item = *OfflineEventItem::parse(eventJson("e", "2026-06-12T17:30:00Z"));
    if (!venueZone.isEmpty())
        item.timeZone = QTimeZone(venueZone.toUtf8());
    DateStyle style = DateStyle::weekdayMonthDayTime();
    // The locale is pinned so the weekday and month names do not depend on the machine.
    style.locale = QStringLiteral("en_US");
    QCOMPARE(item.venueTime(*item.start, style), expected);
}

void TestCatalogue::demoRecords_data()
{
    QTest::addColumn<QJsonObject>("record");
    QTest::addColumn<QString>("id"); // empty: no demo
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("address");

    // The built-in asset keeps the built-in demo's id; any other asset id gets "demo-" in front.
    QTest::addRow("built-in asset keeps its id") << QJsonObject {{"assetId", builtInDemo::assetId},
        {"hlsUrl", "http://127.0.0.1:9/m/x.m3u8"}, {"title", "T"}}
                                                 << builtInDemo::id << "T"
                                                 << "http://127.0.0.1:9/m/x.m3u8";
    QTest::addRow("another asset") << QJsonObject {{"assetId", "a-2"},
        {"hlsUrl", "http://127.0.0.1:9/m/y.m3u8"}, {"title", "U"}}
                                   << "demo-a-2"
                                   << "U"
                                   << "http://127.0.0.1:9/m/y.m3u8";
    // Without a title the demo is called Demo film, and without an address its stream is the media
    // host, then the asset id, then hls/master.m3u8.
    QTest::addRow("no address: derived from the configured media host")
        << QJsonObject {{"assetId", "a-3"}} << "demo-a-3"
        << "Demo film"
        << "http://media.local.test:8080/a-3/hls/master.m3u8";
    // An empty or non-string asset id yields no demo.
    QTest::addRow("empty asset id") << QJsonObject {{"assetId", ""}} << ""
                                    << ""
                                    << "";
    QTest::addRow("numeric asset id") << QJsonObject {{"assetId", 5}} << ""
                                      << ""
                                      << "";
}

void TestCatalogue::demoRecords()
{
    QFETCH(QJsonObject, record);
    QFETCH(QString, id);
    QFETCH(QString, title);
    QFETCH(QString, address);
    const Bundle bundle(QJsonObject {{"OrvaneMediaBaseURL", "http://media.local.test:8080"}});
    const auto demo = OfflineEventItem::demo(record, bundle);
    QCOMPARE(demo.has_value(), !id.isEmpty());
    if (!demo)
        return;
    QCOMPARE(demo->id, id);
    QVERIFY(demo->isDemo());
    QCOMPARE(demo->title, title);
    QCOMPARE(demo->filmTitle, title);
    QCOMPARE(demo->hlsURL, QUrl(address));
    // The record's asset id is reused as the DRM asset id, and demos have no start.
    QCOMPARE(demo->drmAssetId, record.value("assetId").toString());
    QCOMPARE(demo->start, std::nullopt);
}

void TestCatalogue::bannerAddresses()
{
    const Bundle configured(QJsonObject {{"OrvaneImageBaseURL", "http://images.local.test:8080"},
        {"OrvaneMediaBaseURL", "http://media.local.test:8080"}});
    OfflineEventItem screening = *OfflineEventItem::parse(eventJson("e", "2026-06-12T17:30:00Z"));
    screening.banner = "b.png";
    // A banner address is the image host, the file name, then fixed width and format parameters;
    // an empty banner has no address.
    QCOMPARE(screening.bannerURL(configured), QUrl("http://images.local.test:8080/b.png?w=1600&auto=format"));
    screening.banner = "";
    QCOMPARE(screening.bannerURL(configured), std::nullopt);

    // The built-in demo's artwork and film live on the default hosts, whatever is configured.
    const OfflineEventItem demo = OfflineEventItem::longQuiet();
    // Bundle() with no info supplies the default image and media hosts compared against here.
    const QString defaultImages = Bundle().imageBaseURL().toString();
    QCOMPARE(demo.id, QString(builtInDemo::id));
    QCOMPARE(
        demo.bannerURL(configured), QUrl(defaultImages + "/" + builtInDemo::banner + "?w=1600&auto=format"));
    QCOMPARE(demo.hlsURL,
        QUrl(Bundle().mediaBaseURL().toString() + "/" + builtInDemo::assetId + "/hls/master.m3u8"));
    // A demo the service's film record names shows its banner from the configured image host,
    // even when it names the built-in film's picture.
    const auto served
        = OfflineEventItem::demo(QJsonObject {{"assetId", builtInDemo::assetId},
                                     {"hlsUrl", "http://media.local.test:8080/x/hls/master.m3u8"},
                                     {"title", "The Long Quiet"}, {"banner", builtInDemo::banner}},
            configured);
    QVERIFY(served);
    QCOMPARE(served->bannerURL(configured),
        QUrl(QString("http://images.local.test:8080/") + builtInDemo::banner + "?w=1600&auto=format"));
    // Free helpers build the same stream and image addresses from an id, a width and the
    // configured bundle.
    QCOMPARE(hlsURL("a-9", configured), QUrl("http://media.local.test:8080/a-9/hls/master.m3u8"));
    QCOMPARE(imageURL(QString("c.png"), 320, configured),
        QUrl("http://images.local.test:8080/c.png?w=320&auto=format"));
}

void TestCatalogue::mediaTableForms()
{
    Sandbox sandbox;
    UsageReporter usage(nullptr);
    OrvaneAPI api(sandbox.dependencies(&usage, {{"OrvaneMediaBaseURL", "http://media.local.test:8080"}}));
    // Before anyone signs in there is no table to read.
    QVERIFY(api.cachedMedia().isEmpty());
    const QString user = signInAs(api, "u-1");
    // The media cache file is named per viewer; its entries come in several shapes, some of which
    // must be skipped.
    writeFile(api.cacheURL("media-" + user), R"({
        "old": "asset-old",
        "plain": {"assetId": "asset-plain"},
        "full": {"assetId": "asset-full", "hlsUrl": "http://cdn.local.test/f/master.m3u8"},
        "numberInside": {"assetId": "asset-n", "width": 5},
        "noAsset": {"hlsUrl": "http://cdn.local.test/x.m3u8"},
        "number": 5
    })");
    const QMap<QString, FilmMedia> table = api.cachedMedia();
    // Three entries survive: a bare string, an object with only an asset id, and one with an asset
    // id and a stream address. An extra numeric field, a missing asset id or a bare number each
    // drop the entry, and QMap keeps the keys sorted.
    QCOMPARE(table.keys(), QStringList({"full", "old", "plain"}));
    // A bare string gets true as its third field and the address derived from the media host; the
    // object forms get false, and an explicit hlsUrl wins over the derived one.
    QCOMPARE(table["old"],
        FilmMedia({"asset-old", QUrl("http://media.local.test:8080/asset-old/hls/master.m3u8"), true}));
    QCOMPARE(table["plain"],
        FilmMedia({"asset-plain", QUrl("http://media.local.test:8080/asset-plain/hls/master.m3u8"), false}));
    QCOMPARE(table["full"], FilmMedia({"asset-full", QUrl("http://cdn.local.test/f/master.m3u8"), false}));

    // Parsing a list applies the table and marks the guessed ones for another lookup.
    QJsonObject withMedia = eventJson("old", "2026-06-12T17:30:00Z");
    // The table's entry for old overrides the release's own stream and asset id.
    withMedia.insert(
        "release", QJsonObject {{"hlsUrl", "http://elsewhere.test/m.m3u8"}, {"drmAssetId", "stale"}});
    const QList<OfflineEventItem> items
        = api.parseEvents({withMedia, eventJson("other", "2026-06-13T17:30:00Z")});
    QCOMPARE(api.guessedMediaIds(), QSet<QString>({"old"}));
    QCOMPARE(items.at(0).hlsURL, table["old"].hlsURL);
    QCOMPARE(items.at(0).drmAssetId, QStringLiteral("asset-old"));
    // An event missing from the table keeps its release data, which here has no stream.
    QCOMPARE(items.at(1).hlsURL, std::nullopt);

    // Another viewer does not see this table.
    signInAs(api, "u-2");
    QVERIFY(api.cachedMedia().isEmpty());
    // Sign-in stored a session in the sandbox's keychain item; it is cleared so nothing outlives
    // the test.
    run(api.keychain().clear());
}

void TestCatalogue::cachedDemoAtCreation()
{
    Sandbox sandbox;
    UsageReporter usage(nullptr);
    {
        // With no cached demo, the built-in one is used.
        OrvaneAPI api(sandbox.dependencies(&usage));
        QCOMPARE(api.demo(), OfflineEventItem::longQuiet());
        // The demo cache is read when an OrvaneAPI is constructed, so the file is written through
        // one instance and checked through the next.
        writeFile(api.cacheURL("demo"), R"({"assetId":"a-7","title":"Cached demo"})");
    }
    OrvaneAPI withCache(sandbox.dependencies(&usage));
    QCOMPARE(withCache.demo().id, QStringLiteral("demo-a-7"));
    QCOMPARE(withCache.demo().title, QStringLiteral("Cached demo"));
    {
        OrvaneAPI api(sandbox.dependencies(&usage));
        // A cached record without a usable asset id is ignored, and the built-in demo comes back.
        writeFile(api.cacheURL("demo"), R"({"assetId":""})");
    }
    OrvaneAPI unusable(sandbox.dependencies(&usage));
    QCOMPARE(unusable.demo(), OfflineEventItem::longQuiet());
}

void TestCatalogue::aCacheWriteOnAFullDiskKeepsTheOldCache()
{
    orvane::test::FullDisk disk;
    QTemporaryDir plain;
    std::optional<orvane::test::FileSizeLimit> limit;
    // Writes go onto the full disk when it could be mounted, else into a plain temporary folder.
    const QString path = QDir(disk.isMounted() ? disk.path() : plain.path()).filePath("catalogue.json");
    const QByteArray first = R"([{"id": "evt-1"}])";
    // The first write must succeed, so that there is an old cache to keep.
    QVERIFY(orvane::cachefile::write(path, first));
    // Over 64 KiB, far beyond the 100 bytes of headroom the size limit leaves.
    const QByteArray second = "[" + QByteArray(64 * 1024, ' ') + "]";
    // Without the right to mount, a file size limit fails the write the same way.
    if (disk.isMounted())
        QVERIFY(disk.fill());
    else
        limit.emplace(rlim_t(first.size() + 100));
    QVERIFY(!orvane::cachefile::write(path, second));
    limit.reset();
    // With the limit lifted before reading, the earlier contents must come back whole.
    QCOMPARE(orvane::cachefile::read(path), QJsonDocument::fromJson(first));
}

QTEST_GUILESS_MAIN(TestCatalogue)
#include "tst_catalogue.moc"
