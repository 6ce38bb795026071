// The catalogue, the demo screening and the media lookup against the local service.
#include "LiveService.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTest>
#include <QUrlQuery>

using namespace orvane;
using namespace orvane::test;
using localservice::Catalogue;
namespace demo = orvane::localservice::demo;

// Each slot builds its own LiveService and signs a viewer in before calling the API, so recorded
// requests and injected faults start fresh in every slot.
class TestScreenings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void demoCatalogueInOrder();
    void accountWithoutOrganizations();
    void offlineShowsTheCachedList();
    void expiredSessionAsksNothing();
    void anotherSignInDuringTheFetch();
    void refusalsPassThrough();
    void refreshDemo_data();
    void refreshDemo();
    void resolveMedia();
    void recheckMedia();
    void guessedMediaAreLookedUpAgain();
};

namespace {

// Reducing a list to its ids in order lets one QCOMPARE check both which events appear and their
// sequence.
QStringList idsOf(const QList<OfflineEventItem> &items)
{
    QStringList ids;
    for (const auto &item : items)
        ids << item.id;
    return ids;
}

// The demo viewer's full list, expected both from a live fetch and from the cache.
const QStringList demoOrder {"evt-last-orchard", "evt-paper-moons", "evt-salt-roads", "evt-night-harbour"};

// Returns a reference into items, so the list must outlive the result; callers pass ids they know
// are present.
const OfflineEventItem &byId(const QList<OfflineEventItem> &items, const QString &id)
{
    const auto it = std::find_if(items.begin(), items.end(), [&](const auto &item) { return item.id == id; });
    Q_ASSERT(it != items.end());
    return *it;
}

} // namespace

void TestScreenings::demoCatalogueInOrder()
{
    LiveService live;
    live.signInAs(demo::userId);
    // Taken before the request, so the afterEnd bound sent can be checked against it within two
    // seconds.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const Outcome<QList<OfflineEventItem>> outcome = run(live.api->myOfflineEvents());
    QVERIFY(!outcome.error);
    // The shared screening once; filtered ones absent; by start.
    QCOMPARE(idsOf(*outcome.value), demoOrder);
    const OfflineEventItem &harbour = byId(*outcome.value, "evt-night-harbour");
    QCOMPARE(harbour.filmTitle, QStringLiteral("Night Harbour"));
    QCOMPARE(harbour.timeZone->id(), QByteArray("America/New_York"));
    QCOMPARE(harbour.drmAssetId, QString(demo::fmp4AssetId));
    // The banner address resolves against the bundle to the local service's host.
    QCOMPARE(harbour.bannerURL(live.api->bundle())->host(), QStringLiteral("127.0.0.1"));
    QVERIFY(harbour.downloadOpens().has_value());
    QCOMPARE(byId(*outcome.value, "evt-salt-roads").hlsURL, std::nullopt);

    // The organizations one after another, each with exactly the four query items.
    const QStringList lines = live.requestLines();
    // Three requests: /auth/me first, then one per organization, org-northlight before
    // org-harbour.
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.at(0), QStringLiteral("GET /auth/me"));
    for (const auto &[line, organization] : {std::pair {lines.at(1), QString("org-northlight")},
             std::pair {lines.at(2), QString("org-harbour")}}) {
        QVERIFY2(line.startsWith("GET /events/organization/" + organization + "?"), qPrintable(line));
        const QUrlQuery query(line.section(u'?', 1));
        // Exactly four items in fixed order: take=50, releaseType=in-person, status=ACTIVE, then
        // afterEnd.
        QCOMPARE(query.queryItems().size(), 4);
        QCOMPARE(query.queryItems().at(0), qMakePair(QString("take"), QString("50")));
        QCOMPARE(query.queryItems().at(1), qMakePair(QString("releaseType"), QString("in-person")));
        QCOMPARE(query.queryItems().at(2), qMakePair(QString("status"), QString("ACTIVE")));
        QCOMPARE(query.queryItems().at(3).first, QString("afterEnd"));
        const QDateTime bound = QDateTime::fromString(query.queryItems().at(3).second, Qt::ISODate);
        QVERIFY(query.queryItems().at(3).second.endsWith(u'Z'));
        // afterEnd is one day before the call, in UTC with a Z suffix; with before at 12:00:00Z on
        // one day, the bound must fall within two seconds of 12:00:00Z the day before.
        QVERIFY(qAbs(bound.secsTo(before.addDays(-1))) <= 2);
    }

    // The address learned from the account; the events kept whole, as received.
    QCOMPARE(live.api->email(), QString(demo::email));
    // The raw cache keeps members such as organizationIds that the parsed items do not carry.
    const QList<QJsonObject> cached = live.api->cachedRaw("events");
    QCOMPARE(cached.size(), 4);
    QVERIFY(cached.at(0).contains("organizationIds"));
    QCOMPARE(idsOf(live.api->cachedOfflineEvents()), demoOrder);
}

void TestScreenings::accountWithoutOrganizations()
{
    Catalogue catalogue = localservice::demoCatalogue(QDateTime::currentDateTimeUtc());
    // The trailing {} leaves this account with no organizations, so its list comes back empty.
    catalogue.accounts.append({"loner@orvane.test", "pw", "user-loner", "Loner", {}});
    LiveService live(catalogue);
    live.signInAs("user-loner");
    // A stale cache is seeded first, to show that an empty answer overwrites it.
    live.api->cacheRaw({{{"id", "stale"}, {"title", "Stale"}, {"release", QJsonObject()}}}, "events");
    const Outcome<QList<OfflineEventItem>> outcome = run(live.api->myOfflineEvents());
    QVERIFY(!outcome.error);
    QVERIFY(outcome.value->isEmpty());
    QVERIFY(live.api->cachedRaw("events").isEmpty());
    QFile file(live.api->cacheURL("events-user-loner"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The empty answer is written to disk as an empty JSON array; the file is not deleted.
    QCOMPARE(file.readAll(), QByteArray("[]"));
}

void TestScreenings::offlineShowsTheCachedList()
{
    LiveService live;
    live.signInAs(demo::userId);
    QVERIFY(!run(live.api->myOfflineEvents()).error);
    const OfflineEventItem saltRoads = byId(live.api->cachedOfflineEvents(), "evt-salt-roads");
    // Resolving media here is what the offline list is later expected to carry.
    const Outcome<FilmMedia> found = run(live.api->resolveMedia(saltRoads));
    QVERIFY(!found.error);

    // With the service stopped, the fetch below must fall back to the cached list without an
    // error.
    live.service.stop();
    const Outcome<QList<OfflineEventItem>> offline = run(live.api->myOfflineEvents());
    QVERIFY(!offline.error);
    QCOMPARE(idsOf(*offline.value), demoOrder);
    // What the lookup found is laid over the cached events.
    QCOMPARE(byId(*offline.value, "evt-salt-roads").hlsURL, found.value->hlsURL);
    QCOMPARE(byId(*offline.value, "evt-salt-roads").drmAssetId, QString(demo::tsAssetId));
}

void TestScreenings::expiredSessionAsksNothing()
{
    LiveService live;
    live.signInAs(demo::userId);
    QVERIFY(!run(live.api->myOfflineEvents()).error);
    // Only requests made after the expired sign-in are counted below.
    live.service.clearRequests();
    // Same viewer, token now expired: the cache, and no request at all.
    live.signInAs(demo::userId, QDateTime::currentDateTimeUtc().addSecs(-1));
    const Outcome<QList<OfflineEventItem>> outcome = run(live.api->myOfflineEvents());
    QCOMPARE(idsOf(*outcome.value), demoOrder);
    QVERIFY(run(live.api->refreshDemo()).finished);
    // Neither the list fetch nor refreshDemo reached the service.
    QVERIFY(live.service.requests().isEmpty());
}

void TestScreenings::anotherSignInDuringTheFetch()
{
    LiveService live;
    live.signInAs(demo::secondUserId);
    QVERIFY(!run(live.api->myOfflineEvents()).error);
    const QStringList secondViewers = idsOf(live.api->cachedOfflineEvents());
    QCOMPARE(secondViewers, QStringList({"evt-paper-moons", "evt-salt-roads"}));

    live.signInAs(demo::userId);
    // One organization request is delayed by 300 ms, long enough to switch viewers while the fetch
    // is in flight; times=1 limits the delay to that first request.
    live.service.addFault(
        {.path = "/events/organization/*", .times = 1, .latency = std::chrono::milliseconds(300)});
    auto outcome = std::make_shared<Outcome<QList<OfflineEventItem>>>();
    test::detail::capture(live.api->myOfflineEvents(), outcome);
    // The second /auth/me, after the one from the earlier fetch, shows the fetch has passed the
    // account lookup before the viewer changes.
    QTRY_VERIFY(live.service.requestCount("/auth/me") == 2);
    live.signInAs(demo::secondUserId);
    QTRY_VERIFY_WITH_TIMEOUT(outcome->finished, 10000);
    QVERIFY(!outcome->error);
    // The list of the viewer signed in now; nothing stored under the other viewer's name.
    QCOMPARE(idsOf(*outcome->value), secondViewers);
    QVERIFY(!QFile::exists(live.api->cacheURL(QStringLiteral("events-") + demo::userId)));
}

void TestScreenings::refusalsPassThrough()
{
    LiveService live;
    // A token valid for another minute keeps the session current through the fault checks.
    live.signInAs(demo::userId, QDateTime::currentDateTimeUtc().addSecs(60));
    QVERIFY(!run(live.api->myOfflineEvents()).error);
    // One failing organization fails the whole fetch with the injected REST message, while the
    // cache from the last good fetch is kept.
    live.service.addFault({.path = "/events/organization/org-harbour", .times = 1, .status = 500});
    QCOMPARE(apiErrorOf(run(live.api->myOfflineEvents()).error), APIError::rest("Injected fault: HTTP 500"));
    // The cache of the last good fetch stands.
    QCOMPARE(live.api->cachedRaw("events").size(), 4);

    int calls = 0;
    live.api->setOnUnauthorized([&] { ++calls; });
    // The service rejects this token; the unauthorized callback must fire exactly once.
    live.api->completeOAuthSignIn(QUrl("orvane-offline-player://auth?jwt=forged.token.here"));
    QCOMPARE(apiErrorOf(run(live.api->myOfflineEvents()).error), APIError::unauthorized());
    QCOMPARE(calls, 1);
    // An address that does not parse yields invalidURL.
    live.api->setGraphqlURL("no address");
    QCOMPARE(apiErrorOf(run(live.api->myOfflineEvents()).error), APIError::invalidURL());
}

void TestScreenings::refreshDemo_data()
{
    QTest::addColumn<QJsonObject>("record");
    QTest::addColumn<QString>("id"); // empty: unchanged
    QTest::addColumn<QString>("address");

    // Each row gives the record served at /films/demo and the id and address refreshDemo should
    // produce; {media} is replaced below with the live media base.
    QTest::addRow("built-in film") << QJsonObject {{"assetId", demo::filmAssetId},
        {"hlsUrl", "http://127.0.0.1:1/f/hls/master.m3u8"}, {"title", "The Long Quiet"},
        {"banner", demo::filmBanner}}
                                   << "demo-the-long-quiet"
                                   << "http://127.0.0.1:1/f/hls/master.m3u8";
    // Without hlsUrl, the address is built from the media base, the asset id and /hls/master.m3u8.
    QTest::addRow("another film, no address")
        << QJsonObject {{"assetId", "film-2"}, {"title", "Second"}} << "demo-film-2"
        << "{media}/film-2/hls/master.m3u8";
    // Rows with an empty id expect the built-in longQuiet demo to stay and no cache file to be
    // written.
    QTest::addRow("no asset id") << QJsonObject {{"title", "Broken"}} << ""
                                 << "";
    QTest::addRow("no record") << QJsonObject() << ""
                               << "";
}

void TestScreenings::refreshDemo()
{
    QFETCH(QJsonObject, record);
    QFETCH(QString, id);
    QFETCH(QString, address);
    Catalogue catalogue = localservice::demoCatalogue(QDateTime::currentDateTimeUtc());
    catalogue.demoFilm = record;
    LiveService live(catalogue);
    live.signInAs(demo::userId);
    // Removes any earlier demo cache, so the existence check afterwards reflects only this
    // refresh.
    QFile::remove(live.api->cacheURL("demo"));
    QVERIFY(run(live.api->refreshDemo()).finished);
    // The service is asked exactly once, even when its record is rejected.
    QCOMPARE(live.service.requestCount("/films/demo"), 1);
    if (id.isEmpty()) {
        QCOMPARE(live.api->demo(), OfflineEventItem::longQuiet());
        QVERIFY(!QFile::exists(live.api->cacheURL("demo")));
        return;
    }
    QCOMPARE(live.api->demo().id, id);
    QCOMPARE(live.api->demo().hlsURL->toString(),
        QString(address).replace("{media}", live.service.mediaBaseURL().toString()));
    // Kept for the next start.
    auto relaunched = live.makeClient();
    QCOMPARE(relaunched->demo(), live.api->demo());
}

void TestScreenings::resolveMedia()
{
    LiveService live;
    live.signInAs(demo::userId);
    const Outcome<QList<OfflineEventItem>> listed = run(live.api->myOfflineEvents());
    // Clears earlier requests, so requestLines below shows only the media lookups.
    live.service.clearRequests();

    // By slug: the service's stored record.
    const Outcome<FilmMedia> bySlug = run(live.api->resolveMedia(byId(*listed.value, "evt-salt-roads")));
    QCOMPARE(bySlug.value->assetId, QString(demo::tsAssetId));
    QVERIFY(!bySlug.value->isGuessed);
    QVERIFY(bySlug.value->hlsURL->toString().endsWith("/sample-ts/hls/master.m3u8"));

    // The slug knows nothing: the lookup by id, with the address on the configured media host.
    const Outcome<FilmMedia> byScreening
        = run(live.api->resolveMedia(byId(*listed.value, "evt-paper-moons")));
    // The paper-moons slug finds nothing, so the lookup by event id supplies the asset, and the
    // address is built on the configured media host.
    QCOMPARE(byScreening.value->assetId, QString(demo::aesAssetId));
    QCOMPARE(byScreening.value->hlsURL,
        QUrl(live.service.mediaBaseURL().toString() + "/" + demo::aesAssetId + "/hls/master.m3u8"));
    // Slug lookups come first; the lookup by id follows only where the slug found nothing.
    QCOMPARE(live.requestLines(),
        QStringList({"GET /events/offline-player/salt-roads", "GET /events/offline-player/paper-moons",
            "GET /events/evt-paper-moons/offline-media"}));

    // No slug: straight to the lookup by id; nothing anywhere: missing data.
    OfflineEventItem noSlug = byId(*listed.value, "evt-paper-moons");
    // Without a slug, only the lookup by id is requested.
    noSlug.slug.reset();
    live.service.clearRequests();
    QVERIFY(!run(live.api->resolveMedia(noSlug)).error);
    QCOMPARE(live.requestLines(), QStringList {"GET /events/evt-paper-moons/offline-media"});
    // last-orchard has neither a slug record nor media by id, which gives missingData.
    const Outcome<FilmMedia> nothing = run(live.api->resolveMedia(byId(*listed.value, "evt-last-orchard")));
    QCOMPARE(apiErrorOf(nothing.error)->kind(), APIError::Kind::missingData);

    // Remembered: the next list carries what was found.
    const QList<OfflineEventItem> again = live.api->cachedOfflineEvents();
    QCOMPARE(byId(again, "evt-salt-roads").hlsURL, bySlug.value->hlsURL);
    QCOMPARE(byId(again, "evt-paper-moons").drmAssetId, QString(demo::aesAssetId));

    // Transport failures and rejected tokens reach the caller.
    live.service.addFault({.path = "/events/offline-player/*", .times = 1, .shortBodyBytes = 5});
    QVERIFY(isNetworkError(run(live.api->resolveMedia(byId(*listed.value, "evt-salt-roads"))).error));
    // A token that expired five seconds ago gives unauthorized.
    live.signInAs(demo::userId, QDateTime::currentDateTimeUtc().addSecs(-5));
    QCOMPARE(apiErrorOf(run(live.api->resolveMedia(byId(*listed.value, "evt-salt-roads"))).error),
        APIError::unauthorized());
}

void TestScreenings::recheckMedia()
{
    LiveService live;
    live.signInAs(demo::userId);
    const Outcome<QList<OfflineEventItem>> listed = run(live.api->myOfflineEvents());
    // The per-viewer media table; its existence shows whether recheckMedia wrote anything.
    const QString mediaFile = live.api->cacheURL(QStringLiteral("media-") + demo::userId);

    // Night Harbour carries exactly what is stored for its slug: nothing to do, nothing written.
    const OfflineEventItem harbour = byId(*listed.value, "evt-night-harbour");
    // The outer optional is set and the inner one empty: the check ran and found nothing to
    // change.
    QCOMPARE(*run(live.api->recheckMedia(harbour)).value, std::nullopt);
    QVERIFY(!QFile::exists(mediaFile));

    // The same address without an asset id: the stored media are returned and remembered.
    OfflineEventItem noAsset = harbour;
    // Without an asset id the event differs from the stored record, so the stored media are
    // returned and written to the table.
    noAsset.drmAssetId.reset();
    const auto stored = run(live.api->recheckMedia(noAsset)).value;
    QVERIFY(stored && stored->has_value());
    QCOMPARE((*stored)->assetId, QString(demo::fmp4AssetId));
    QVERIFY(QFile::exists(mediaFile));

    // A moved film is noticed.
    OfflineEventItem moved = harbour;
    // An outdated address is replaced by the stored one.
    moved.hlsURL = QUrl("http://127.0.0.1:1/old/master.m3u8");
    QCOMPARE(run(live.api->recheckMedia(moved)).value->value().hlsURL, harbour.hlsURL);

    // Without a slug, or with no stored record: nothing.
    OfflineEventItem noSlug = harbour;
    noSlug.slug.reset();
    QCOMPARE(*run(live.api->recheckMedia(noSlug)).value, std::nullopt);
    // paper-moons has no stored slug record, so nothing is returned.
    QCOMPARE(*run(live.api->recheckMedia(byId(*listed.value, "evt-paper-moons"))).value, std::nullopt);
}

void TestScreenings::guessedMediaAreLookedUpAgain()
{
    LiveService live;
    live.signInAs(demo::userId);
    QFile table(live.api->cacheURL(QStringLiteral("media-") + demo::userId));
    QVERIFY(table.open(QIODevice::WriteOnly));
    // A planted table maps the event to an asset id alone; the next list builds the address from
    // that id and marks the event as guessed.
    table.write(R"({"evt-salt-roads":"sample-old"})");
    table.close();

    const Outcome<QList<OfflineEventItem>> listed = run(live.api->myOfflineEvents());
    QCOMPARE(live.api->guessedMediaIds(), QSet<QString>({"evt-salt-roads"}));
    const OfflineEventItem guessed = byId(*listed.value, "evt-salt-roads");
    QCOMPARE(guessed.hlsURL, live.api->hlsURL("sample-old"));

    // A real lookup replaces the guess and clears the guessed set.
    QVERIFY(!run(live.api->resolveMedia(guessed)).error);
    QVERIFY(live.api->guessedMediaIds().isEmpty());
    QCOMPARE(byId(live.api->cachedOfflineEvents(), "evt-salt-roads").drmAssetId, QString(demo::tsAssetId));
    // Reading the cached list afterwards does not mark the event as guessed again.
    QVERIFY(live.api->guessedMediaIds().isEmpty());
}

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestScreenings)
#include "tst_screenings.moc"
