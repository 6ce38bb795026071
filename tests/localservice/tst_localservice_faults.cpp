// The fault switches, each shown by one request, set from C++, the admin endpoint and flags.

#include "HttpProbe.h"
#include "LocalService.h"
#include "Synthetic.h"

#include <QElapsedTimer>
#include <QTest>

using namespace orvane::localservice;
using namespace std::chrono_literals;

namespace {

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
    void commandLineForm_data();
    void commandLineForm();

private:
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
    service->addFault({.path = "/films/demo", .latency = 400ms});
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(probe->get(QUrl(service->baseURL() + "/films/demo")).status, 200);
    QVERIFY(timer.elapsed() >= 400);
}

void TestLocalServiceFaults::statusForTheNextRequests()
{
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
    service->addFault({.path = "/media/", .dropAfterBytes = 5000});
    const auto answer = probe->get(segment());
    QVERIFY(answer.error != QNetworkReply::NoError);
    QVERIFY(answer.body.size() <= 5000);
    QCOMPARE(answer.body, synthetic::segmentBytes(1, 0, answer.body.size()));
    QTRY_COMPARE(service->requests().size(), 1);
    QCOMPARE(service->requests().last().bytesSent, 5000);
}

void TestLocalServiceFaults::shortBody()
{
    service->addFault({.path = "/media/", .shortBodyBytes = 1000});
    const auto answer = probe->get(segment());
    QVERIFY(answer.error != QNetworkReply::NoError);
    QTRY_COMPARE(service->requests().size(), 1);
    QCOMPARE(service->requests().last().bytesSent, segmentSize - 1000);
}

void TestLocalServiceFaults::rangeIgnored()
{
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
    service->addFault({.path = "/media/synthetic-*/hls/video/seg*.ts", .times = 1, .status = 500});
    const QUrl master(
        service->baseURL() + QStringLiteral("/media/synthetic-4-%1/hls/master.m3u8").arg(segmentSize));
    QCOMPARE(probe->get(master).status, 200);
    QCOMPARE(probe->get(segment(2)).status, 500);
    QCOMPARE(probe->get(segment(2)).status, 200);
    QTRY_COMPARE(service->requestCount("/media/*/seg*"), 2);
    QCOMPARE(service->bytesSent("/media/*/seg00002.ts") > segmentSize, true);
}

void TestLocalServiceFaults::adminEndpointSetsAndClearsFaults()
{
    const QUrl faults(service->baseURL() + "/_admin/faults");
    const auto added = probe->post(
        faults, R"([{"path":"/films/","status":502,"times":1},{"path":"/auth/me","latency":1}])");
    QCOMPARE(added.status, 201);
    QCOMPARE(service->faults().size(), 2);
    QCOMPARE(probe->get(faults).jsonValue().toArray().first().toObject().value("status").toInt(), 502);
    QCOMPARE(probe->get(QUrl(service->baseURL() + "/films/demo")).status, 502);

    QCOMPARE(probe->post(faults, R"({"path":"/x","status":"soon"})").status, 400);
    QCOMPARE(probe->post(faults, R"({"path":"/x","sometimes":true})").status, 400);
    QCOMPARE(probe->post(faults, "[").status, 400);
    QCOMPARE(service->faults().size(), 1);
    QCOMPARE(probe->send("DELETE", faults).status, 200);
    QVERIFY(service->faults().isEmpty());
}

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
