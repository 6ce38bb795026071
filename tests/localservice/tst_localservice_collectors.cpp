// The collectors for the app's outside components: analytics batches, error envelopes, and the
// update feed, checked against the app's own encoders and readers.

#include "AnalyticsClient.h"
#include "Appcast.h"
#include "Envelope.h"
#include "HttpProbe.h"
#include "LocalService.h"

#include <QTest>

using namespace orvane::localservice;

namespace {

// Builds a Basic Authorization header with the given key as user name and an empty password: the
// colon goes in before base64 encoding.
std::map<QByteArray, QByteArray> basic(const QByteArray &user)
{
    return {{"Authorization", "Basic " + QByteArray(user + ':').toBase64()}};
}

// Writes JSON without indentation so each object stays on one line, which the newline-separated
// envelope bodies below rely on.
QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

class TestLocalServiceCollectors : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void analyticsKeepsBatches();
    void analyticsRefusals_data();
    void analyticsRefusals();
    void envelopesFromTheCrashReporterAreKept();
    void envelopeRefusals_data();
    void envelopeRefusals();
    void appcastReadsInTheUpdater();

private:
    QUrl url(const QString &path) const { return QUrl(service->baseURL() + path); }

    // Rebuilt in init for each test function, so stored uploads, envelopes and feeds never carry
    // over between tests.
    std::unique_ptr<LocalService> service;
    std::unique_ptr<HttpProbe> probe;
};

void TestLocalServiceCollectors::init()
{
    // These credentials are what the tests below present as valid: "write-key" as the Basic user,
    // project 42 in envelope URLs and "public-key" in envelope headers.
    LocalService::Options options;
    options.analyticsWriteKey = "write-key";
    options.errorProjectId = "42";
    options.errorPublicKey = "public-key";
    service = std::make_unique<LocalService>(options);
    QVERIFY(service->start() > 0);
    probe = std::make_unique<HttpProbe>();
}

void TestLocalServiceCollectors::cleanup()
{
    probe.reset();
    service.reset();
}

void TestLocalServiceCollectors::analyticsKeepsBatches()
{
    const QJsonObject track {
        {"type", "track"}, {"event", "Download Started"}, {"properties", QJsonObject {{"a", 1}}}};
    const QJsonObject identify {{"type", "identify"}, {"userId", "user-1"}};
    // The URL is built by the app's own batchURL from the service's analytics endpoint, so both
    // sides must agree on the batch path for the post to reach the collector.
    const auto answer = probe->post(orvane::AnalyticsClient::batchURL(service->analyticsEndpoint()),
        compact({{"batch", QJsonArray {track, identify}}, {"sentAt", "2026-01-01T00:00:00Z"}}),
        basic("write-key"));
    QCOMPARE(answer.status, 200);
    // analyticsMessages gives the batch's messages in the order sent; analyticsUploads keeps one
    // record per request, carrying the Basic user name as writeKey.
    QCOMPARE(service->analyticsMessages(), QJsonArray({track, identify}));
    QCOMPARE(service->analyticsUploads().first().writeKey, QString("write-key"));

    // The admin listing needs the admin token and has one entry per upload, so the two-message
    // batch shows as one entry whose body keeps both messages.
    const auto listed = probe->get(url("/_admin/analytics"), adminAuthorization(service->adminToken()))
                            .jsonValue()
                            .toArray();
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed.first().toObject().value("body").toObject().value("batch").toArray().size(), 2);
    service->clearAnalytics();
    QVERIFY(service->analyticsUploads().isEmpty());
}

void TestLocalServiceCollectors::analyticsRefusals_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    // An empty user makes analyticsRefusals send no Authorization header at all; the last two rows
    // use the right key and fail only on the body.
    QTest::addRow("no key") << QByteArray() << QByteArray(R"({"batch":[]})") << 401;
    QTest::addRow("other key") << QByteArray("guess") << QByteArray(R"({"batch":[]})") << 401;
    QTest::addRow("malformed") << QByteArray("write-key") << QByteArray("{\"batch\":[") << 400;
    QTest::addRow("batch not a list") << QByteArray("write-key") << QByteArray(R"({"batch":{}})") << 400;
}

void TestLocalServiceCollectors::analyticsRefusals()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    const auto answer = probe->post(
        url("/analytics/v1/batch"), body, user.isEmpty() ? std::map<QByteArray, QByteArray> {} : basic(user));
    QCOMPARE(answer.status, status);
    // A refused request must leave nothing stored.
    QVERIFY(service->analyticsUploads().isEmpty());
}

void TestLocalServiceCollectors::envelopesFromTheCrashReporterAreKept()
{
    // The app's own parser reads the service's DSN and yields an empty value on failure, which
    // stops the test before the dereferences below.
    const auto dsn = orvane::Dsn::parse(QUrl(service->errorReporterDSN()));
    QVERIFY(dsn);
    QCOMPARE(dsn->envelopeURL().toString(), service->baseURL() + "/errors/api/42/envelope/");
    const QJsonObject event {{"event_id", "0123456789abcdef0123456789abcdef"}, {"level", "warning"},
        {"message", QJsonObject {{"formatted", "Playback: the file ended early"}}}};
    // Encoded by the app's envelope encoder; the service must keep exactly one item whose JSON
    // equals the event sent.
    const auto answer = probe->post(dsn->envelopeURL(),
        orvane::encodeEnvelope(event, *dsn, QDateTime::currentDateTimeUtc()),
        {{"Content-Type", "application/x-sentry-envelope"}});
    QCOMPARE(answer.status, 200);
    const auto envelopes = service->errorEnvelopes();
    QCOMPARE(envelopes.size(), 1);
    QCOMPARE(envelopes.first().projectId, QString("42"));
    QCOMPARE(envelopes.first().items.size(), 1);
    QCOMPARE(envelopes.first().items.first().json(), event);

    // Items without a length run to the end of their line; the key may come in the auth header.
    const QByteArray twoItems = compact({{"event_id", "e2"}}) + '\n' + compact({{"type", "event"}}) + '\n'
        + compact({{"message", "one"}}) + '\n' + compact({{"type", "attachment"}, {"length", 5}}) + '\n'
        + "a\nb\nc";
    // The attachment's payload "a\nb\nc" is exactly its declared five bytes, newlines included, so
    // only the length keeps it whole; the envelope header has no dsn, so the key must come from
    // X-Tracker-Auth.
    const auto second = probe->post(
        dsn->envelopeURL(), twoItems, {{"X-Tracker-Auth", "Tracker t_version=7, t_key=public-key"}});
    QCOMPARE(second.status, 200);
    // last() is this second envelope, whose two items are the event and the attachment in body
    // order.
    const auto items = service->errorEnvelopes().last().items;
    QCOMPARE(items.size(), 2);
    QCOMPARE(items.first().json().value("message").toString(), QString("one"));
    QCOMPARE(items.last().payload, QByteArray("a\nb\nc"));
    // The listing counts envelopes, one per post, not items.
    QCOMPARE(probe->get(url("/_admin/errors"), adminAuthorization(service->adminToken()))
                 .jsonValue()
                 .toArray()
                 .size(),
        2);
}

void TestLocalServiceCollectors::envelopeRefusals_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    // Each row changes one thing from a valid request: this header names key "public-key" and
    // project 42 as in init, and the item is an event header without length followed by "{}".
    const auto header = compact({{"dsn", "http://public-key@127.0.0.1/errors/42"}});
    const QByteArray item = compact({{"type", "event"}}) + "\n{}";
    // The path names project 7 while the service holds 42, so even a valid body gets 404.
    QTest::addRow("other project") << "/errors/api/7/envelope/" << header + '\n' + item << 404;
    QTest::addRow("header not JSON") << "/errors/api/42/envelope/"
                                     << "nonsense\n" + item << 400;
    QTest::addRow("no items") << "/errors/api/42/envelope/" << header + '\n' << 400;
    // A declared length of 99 runs past the two-byte payload "{}".
    QTest::addRow("length past the end")
        << "/errors/api/42/envelope/" << header + '\n' + compact({{"type", "event"}, {"length", 99}}) + "\n{}"
        << 400;
    QTest::addRow("other key") << "/errors/api/42/envelope/"
                               << compact({{"dsn", "http://guess@127.0.0.1/errors/42"}}) + '\n' + item << 401;
    // This header has no dsn and envelopeRefusals sends no headers, so no key is present anywhere.
    QTest::addRow("no key") << "/errors/api/42/envelope/" << compact({{"event_id", "x"}}) + '\n' + item
                            << 401;
}

void TestLocalServiceCollectors::envelopeRefusals()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QCOMPARE(probe->post(url(path), body).status, status);
    QVERIFY(service->errorEnvelopes().isEmpty());
}

void TestLocalServiceCollectors::appcastReadsInTheUpdater()
{
    const auto current = orvane::parseAppcast(probe->get(service->appcastURL()).body);
    QVERIFY2(current.error.isEmpty(), qPrintable(current.error));
    QCOMPARE(current.items.size(), 1);

    AppcastRelease release;
    release.shortVersion = "2.0.0";
    release.build = "200";
    // The notes hold an escaped ampersand and inline tags; after the round trip through the feed
    // and the app's reader they must read as plain text with a bare "&".
    release.notesHtml = "<p>Faster downloads &amp; a <b>new</b> player.</p>";
    release.published = QDateTime(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);
    service->setAppcast({release});
    const auto answer = probe->get(service->appcastURL());
    QCOMPARE(answer.header("Content-Type"), QByteArray("application/rss+xml; charset=utf-8"));
    const auto feed = orvane::parseAppcast(answer.body);
    QCOMPARE(feed.items.size(), 1);
    const auto &item = feed.items.first();
    // version comes from the release's build number, and the title is "Version " plus
    // shortVersion.
    QCOMPARE(item.version, QString("200"));
    QCOMPARE(item.shortVersion, QString("2.0.0"));
    QCOMPARE(item.title, QString("Version 2.0.0"));
    QVERIFY(item.notes.contains("Faster downloads & a new player."));
    QCOMPARE(item.published, release.published);
    // The download page is /download on this service, and it must answer 200 itself.
    QCOMPARE(item.downloadPage(), url("/download"));
    QCOMPARE(probe->get(item.downloadPage()).status, 200);

    // Raw XML replaces the generated feed; an empty channel must read as zero items.
    service->setAppcastXml("<rss version=\"2.0\"><channel></channel></rss>");
    QVERIFY(orvane::parseAppcast(probe->get(service->appcastURL()).body).items.isEmpty());
}

QTEST_GUILESS_MAIN(TestLocalServiceCollectors)
#include "tst_localservice_collectors.moc"
