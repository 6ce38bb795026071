// The fault switches, each shown by one request, set from C++, the admin endpoint and flags.

#include "HttpProbe.h"
#include "LocalService.h"
#include "Synthetic.h"

#include <QElapsedTimer>
#include <QTest>

using namespace orvane::localservice;
using namespace std::chrono_literals;

namespace {

// Body size in bytes of each synthetic segment requested here; it is the second number in the
// segment path, and the size checks below are derived from it.
constexpr qint64 segmentSize = 20000;

} // namespace

class TestLocalServiceFaults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void latencyDelaysTheAnswer();
    void statusForTheNextRequests();
    void droppedConnectionAfterSomeBytes();
    void shortBody();
    void rangeIgnored();
    void byteRateLimit();
    void etagChange();
    void faultsApplyOnlyToTheirPaths();
    void adminEndpointSetsAndClearsFaults();
    void adminEndpointsNeedTheToken_data();
    void adminEndpointsNeedTheToken();
    void onlyItsOwnHostIsServed_data();
    void onlyItsOwnHostIsServed();
    void redirectsOnRequest();
    void commandLineForm_data();
    void commandLineForm();

private:
    // Builds /media/synthetic-4-20000/hls/video/segNNNNN.ts with the index zero-padded to five
    // digits, so index 1 gives seg00001.ts.
    QUrl segment(int index = 1) const
    {
        return QUrl(service->baseURL()
            + QStringLiteral("/media/synthetic-4-%1/hls/video/seg%2.ts")
                  .arg(segmentSize)
                  .arg(index, 5, 10, QChar('0')));
    }

    std::unique_ptr<LocalService> service;
    std::unique_ptr<HttpProbe> probe;
};

void TestLocalServiceFaults::init()
{
    LocalService::Options options;
    // Demo mode is set for the /films/demo and demo-login requests made below.
    options.demo = true;
    service = std::make_unique<LocalService>(options);
    QVERIFY(service->start() > 0);
    probe = std::make_unique<HttpProbe>();
}

void TestLocalServiceFaults::cleanup()
{
    probe.reset();
    service.reset();
}

void TestLocalServiceFaults::latencyDelaysTheAnswer()
{
    // The fault only delays: the reply still carries its normal 200 status.
    service->addFault({.path = "/films/demo", .latency = 400ms});
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(probe->get(QUrl(service->baseURL() + "/films/demo")).status, 200);
    QVERIFY(timer.elapsed() >= 400);
}

void TestLocalServiceFaults::statusForTheNextRequests()
{
    // With times set to 2 the fault answers the next two matching requests and is then removed, so
    // the third login, sent with the demo credentials, passes and faults() ends empty; retryAfter
    // appears both as a header and in the JSON body.
    service->addFault({.path = "/auth/login", .times = 2, .status = 503, .retryAfter = 7});
    const auto body
        = QJsonDocument(QJsonObject {{"email", demo::email}, {"password", demo::password}}).toJson();
    for (int i = 0; i < 2; ++i) {
        const auto refused = probe->post(QUrl(service->baseURL() + "/auth/login"), body);
        QCOMPARE(refused.status, 503);
        QCOMPARE(refused.header("Retry-After"), QByteArray("7"));
        QCOMPARE(refused.json().value("retryAfter").toInt(), 7);
        QVERIFY(refused.json().value("message").isString());
    }
    QCOMPARE(probe->post(QUrl(service->baseURL() + "/auth/login"), body).status, 200);
    QVERIFY(service->faults().isEmpty());
}

void TestLocalServiceFaults::droppedConnectionAfterSomeBytes()
{
    // The service cuts the connection after 5000 body bytes: the client sees an error and at most
    // 5000 bytes, which must match the start of segment 1, while the request log records exactly
    // 5000 sent.
    service->addFault({.path = "/media/", .dropAfterBytes = 5000});
    const auto answer = probe->get(segment());
    QVERIFY(answer.error != QNetworkReply::NoError);
    QVERIFY(answer.body.size() <= 5000);
    QCOMPARE(answer.body, synthetic::segmentBytes(1, 0, answer.body.size()));
    // QTRY_COMPARE polls until the log holds the request instead of expecting it the moment the
    // reply ends.
    QTRY_COMPARE(service->requests().size(), 1);
    QCOMPARE(service->requests().last().bytesSent, 5000);
}

void TestLocalServiceFaults::shortBody()
{
    // The body ends 1000 bytes early, 20000 - 1000 = 19000 bytes sent, which the client sees as a
    // failed transfer.
    service->addFault({.path = "/media/", .shortBodyBytes = 1000});
    const auto answer = probe->get(segment());
    QVERIFY(answer.error != QNetworkReply::NoError);
    QTRY_COMPARE(service->requests().size(), 1);
    QCOMPARE(service->requests().last().bytesSent, segmentSize - 1000);
}

void TestLocalServiceFaults::rangeIgnored()
{
    // With ignoreRange the Range header gets a full 200 reply of all 20000 bytes and no
    // Content-Range, yet the request log still records the range that was asked for.
    service->addFault({.path = "/media/", .ignoreRange = true});
    const auto answer = probe->get(segment(), {{"Range", "bytes=100-199"}});
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.body.size(), segmentSize);
    QVERIFY(answer.header("Content-Range").isEmpty());
    QTRY_COMPARE(service->requests().size(), 1);
    QCOMPARE(service->requests().last().range, QString("bytes=100-199"));
}

void TestLocalServiceFaults::byteRateLimit()
{
    // 40000 bytes per second on one 20000-byte segment; the timing check accepts 450 ms, 50 ms
    // under the computed half second, and the body must still be byte for byte correct.
    service->addFault({.path = "/media/", .bytesPerSecond = 40000});
    QElapsedTimer timer;
    timer.start();
    const auto answer = probe->get(segment());
    QCOMPARE(answer.body, synthetic::segmentBytes(1, 0, segmentSize));
    // 20,000 bytes at 40,000 per second: half a second at least.
    QVERIFY2(timer.elapsed() >= 450, qPrintable(QString::number(timer.elapsed())));
}

void TestLocalServiceFaults::etagChange()
{
    // The ETag is taken before the fault exists; once changeETag is on, the If-Range naming it no
    // longer matches, so the Range is dropped.
    const auto before = probe->get(segment()).header("ETag");
    service->addFault({.path = "/media/", .changeETag = true});
    const auto resumed = probe->get(segment(), {{"Range", "bytes=100-"}, {"If-Range", before}});
    QVERIFY(!resumed.header("ETag").isEmpty());
    QVERIFY(resumed.header("ETag") != before);
    // The resumed download named the old version: it gets the whole body again.
    QCOMPARE(resumed.status, 200);
    QCOMPARE(resumed.body.size(), segmentSize);
}

void TestLocalServiceFaults::faultsApplyOnlyToTheirPaths()
{
    // The glob matches segment files only: the master playlist is served normally, and because
    // times is 1 only the first seg00002 request gets 500.
    service->addFault({.path = "/media/synthetic-*/hls/video/seg*.ts", .times = 1, .status = 500});
    const QUrl master(
        service->baseURL() + QStringLiteral("/media/synthetic-4-%1/hls/master.m3u8").arg(segmentSize));
    QCOMPARE(probe->get(master).status, 200);
    QCOMPARE(probe->get(segment(2)).status, 500);
    QCOMPARE(probe->get(segment(2)).status, 200);
    // requestCount matches both segment requests but not the master; bytesSent for seg00002 sums
    // both replies, so beyond the full 20000-byte body the 500 reply must add bytes too.
    QTRY_COMPARE(service->requestCount("/media/*/seg*"), 2);
    QCOMPARE(service->bytesSent("/media/*/seg00002.ts") > segmentSize, true);
}

void TestLocalServiceFaults::adminEndpointSetsAndClearsFaults()
{
    const QUrl faults(service->baseURL() + "/_admin/faults");
    const auto admin = adminAuthorization(service->adminToken());
    // One POST may carry a list of faults and answers 201; the /films/ fault has times 1, so the
    // 502 request uses it up and only the /auth/me fault remains.
    const auto added = probe->post(
        faults, R"([{"path":"/films/","status":502,"times":1},{"path":"/auth/me","latency":1}])", admin);
    QCOMPARE(added.status, 201);
    QCOMPARE(service->faults().size(), 2);
    QCOMPARE(probe->get(faults, admin).jsonValue().toArray().first().toObject().value("status").toInt(), 502);
    QCOMPARE(probe->get(QUrl(service->baseURL() + "/films/demo")).status, 502);

    // A string status, an unknown key and malformed JSON each give 400 and add nothing, which the
    // size check of 1 confirms.
    QCOMPARE(probe->post(faults, R"({"path":"/x","status":"soon"})", admin).status, 400);
    QCOMPARE(probe->post(faults, R"({"path":"/x","sometimes":true})", admin).status, 400);
    QCOMPARE(probe->post(faults, "[", admin).status, 400);
    QCOMPARE(service->faults().size(), 1);
    // DELETE on the same endpoint removes every fault.
    QCOMPARE(probe->send("DELETE", faults, {}, admin).status, 200);
    QVERIFY(service->faults().isEmpty());
}

void TestLocalServiceFaults::adminEndpointsNeedTheToken_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("authorization"); // "{token}" stands for the service's admin token
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<int>("status");

    QTest::addRow("no token") << QByteArray("GET") << "/_admin/requests" << QString() << QByteArray() << 401;
    QTest::addRow("another token") << QByteArray("DELETE") << "/_admin/analytics"
                                   << "Bearer 0123abcd" << QByteArray() << 401;
    // The right token under the Basic scheme is refused; the Bearer row below is the one that
    // passes.
    QTest::addRow("token as basic auth") << QByteArray("GET") << "/_admin/errors"
                                         << "Basic {token}" << QByteArray() << 401;
    // What a page on any site can make a browser send without asking anyone.
    QTest::addRow("cross-site form post")
        << QByteArray("POST") << "/_admin/faults" << QString() << QByteArray("text/plain") << 401;
    // Same method, path and content type as the cross-site row, but with the token it gets 201, so
    // that refusal comes from the missing token, not the content type.
    QTest::addRow("the token") << QByteArray("POST") << "/_admin/faults"
                               << "Bearer {token}" << QByteArray("text/plain") << 201;
}

void TestLocalServiceFaults::adminEndpointsNeedTheToken()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QString, authorization);
    QFETCH(QByteArray, contentType);
    QFETCH(int, status);
    std::map<QByteArray, QByteArray> headers;
    // The fetched copy is edited in place, putting the real token where "{token}" stands; empty
    // columns add no header.
    if (!authorization.isEmpty())
        headers["Authorization"] = authorization.replace("{token}", service->adminToken()).toUtf8();
    if (!contentType.isEmpty())
        headers["Content-Type"] = contentType;
    // POST rows send one fault, so faults() holds one only after a 201 and none after a refusal.
    const QByteArray body = method == "POST" ? R"({"path":"/films/","status":500})" : QByteArray();
    QCOMPARE(probe->send(method, QUrl(service->baseURL() + path), body, headers).status, status);
    QCOMPARE(service->faults().size(), status == 201 ? 1 : 0);
}

void TestLocalServiceFaults::onlyItsOwnHostIsServed_data()
{
    QTest::addColumn<QString>("host"); // "{port}" stands for the service's port
    QTest::addColumn<int>("status");
    QTest::addRow("its address") << "127.0.0.1:{port}" << 200;
    // A name of some site that resolves to 127.0.0.1 (rebinding) must not reach it.
    QTest::addRow("another name") << "films.example:{port}" << 421;
    // The Host must match the service's address exactly: localhost, another name, another port or
    // a missing port all get 421 Misdirected Request.
    QTest::addRow("localhost") << "localhost:{port}" << 421;
    QTest::addRow("another port") << "127.0.0.1:1" << 421;
    QTest::addRow("no port") << "127.0.0.1" << 421;
}

void TestLocalServiceFaults::onlyItsOwnHostIsServed()
{
    QFETCH(QString, host);
    QFETCH(int, status);
    host.replace("{port}", QString::number(service->port()));
    const QUrl demoFilm(service->baseURL() + "/films/demo");
    QCOMPARE(probe->get(demoFilm, {{"Host", host.toUtf8()}}).status, status);
    // The admin route with a valid token gets the same status, so a wrong Host is refused even
    // when the token is right.
    QCOMPARE(probe
                 ->get(QUrl(service->baseURL() + "/_admin/faults"),
                     {{"Host", host.toUtf8()}, {"Authorization", "Bearer " + service->adminToken().toUtf8()}})
                 .status,
        status);
}

void TestLocalServiceFaults::redirectsOnRequest()
{
    // "{origin}" is expanded to the service's base URL and, with no status set, the redirect is a
    // 302; the second fault gives 307 and keeps its absolute URL as written. Both have times 1, so
    // the last request gets 200.
    service->addFault({.path = "/films/demo", .times = 1, .redirect = "{origin}/films/moved"});
    service->addFault(
        {.path = "/auth/login", .times = 1, .status = 307, .redirect = "http://127.0.0.1:1/elsewhere"});
    const auto moved = probe->get(QUrl(service->baseURL() + "/films/demo"));
    QCOMPARE(moved.status, 302);
    QCOMPARE(moved.header("Location"), (service->baseURL() + "/films/moved").toUtf8());
    const auto login = probe->post(QUrl(service->baseURL() + "/auth/login"), "{}");
    QCOMPARE(login.status, 307);
    QCOMPARE(login.header("Location"), QByteArray("http://127.0.0.1:1/elsewhere"));
    QCOMPARE(probe->get(QUrl(service->baseURL() + "/films/demo")).status, 200);
}

// Specs take the form path, colon, then comma-separated key=value pairs; a bare key such as
// ignoreRange means true, and where times is not given the JSON shows -1.
void TestLocalServiceFaults::commandLineForm_data()
{
    QTest::addColumn<QString>("spec");
    QTest::addColumn<QJsonObject>("expected"); // empty: refused

    QTest::addRow("status with retry")
        << "/auth/login:status=503,times=2,retryAfter=5"
        << QJsonObject {{"path", "/auth/login"}, {"status", 503}, {"times", 2}, {"retryAfter", 5}};
    QTest::addRow("flags") << "/media/*:ignoreRange,changeETag=true"
                           << QJsonObject {{"path", "/media/*"}, {"times", -1}, {"ignoreRange", true},
                                  {"changeETag", true}};
    QTest::addRow("body faults") << "/media/:dropAfterBytes=100,bytesPerSecond=1000,latency=20"
                                 << QJsonObject {{"path", "/media/"}, {"times", -1}, {"dropAfterBytes", 100},
                                        {"bytesPerSecond", 1000}, {"latency", 20}};
    // The redirect value holds colons of its own, yet the path still ends at the first one.
    QTest::addRow("redirect") << "/auth/login:status=307,redirect=http://127.0.0.1:1/x"
                              << QJsonObject {{"path", "/auth/login"}, {"times", -1}, {"status", 307},
                                     {"redirect", "http://127.0.0.1:1/x"}};
    // Refused specs: no leading path, a path without a leading slash, an unknown key, a
    // non-numeric value, and 42 as a status.
    QTest::addRow("no path") << "status=503" << QJsonObject {};
    QTest::addRow("relative path") << "media:status=503" << QJsonObject {};
    QTest::addRow("unknown key") << "/media/:often=3" << QJsonObject {};
    QTest::addRow("not a number") << "/media/:latency=slow" << QJsonObject {};
    QTest::addRow("not a status") << "/media/:status=42" << QJsonObject {};
}

void TestLocalServiceFaults::commandLineForm()
{
    QFETCH(QString, spec);
    QFETCH(QJsonObject, expected);
    QString error;
    // fromSpec gives an empty result and fills error on refusal; on success its toJson must match
    // the expected object field for field.
    const auto fault = Fault::fromSpec(spec, &error);
    if (expected.isEmpty()) {
        QVERIFY(!fault);
        QVERIFY(!error.isEmpty());
        return;
    }
    QVERIFY2(fault, qPrintable(error));
    QCOMPARE(fault->toJson(), expected);
}

QTEST_GUILESS_MAIN(TestLocalServiceFaults)
#include "tst_localservice_faults.moc"
