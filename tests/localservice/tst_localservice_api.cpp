// The REST API's contract, as the app's service client reads it.

#include "HttpProbe.h"
#include "Jwt.h"
#include "LocalService.h"

#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QUrlQuery>

using namespace orvane::localservice;

namespace {

// The service in init() signs tokens with this secret, so the tests can verify them with
// jwt::verify.
const QByteArray secret = QByteArrayLiteral("test-secret");

QByteArray loginBody(const QString &email, const QString &password)
{
    return QJsonDocument(QJsonObject {{"email", email}, {"password", password}})
        .toJson(QJsonDocument::Compact);
}

QStringList idsOf(const QJsonArray &items)
{
    QStringList ids;
    for (const auto &item : items)
        ids.append(item.toObject().value("id").toString());
    return ids;
}

} // namespace

class TestLocalServiceApi : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void login_data();
    void login();
    void repeatedFailuresAreRateLimited();
    void accountNeedsAValidToken_data();
    void accountNeedsAValidToken();
    void catalogueHonoursTheClientsQuery();
    void catalogueRefusesBadQueriesAndStrangers();
    void mediaLookups();
    void demoFilmRecord();
    void webSignInEndsInTheAppScheme();
    void unknownPathsAnswerJson404();
    void requestLogCountsRequestsAndBytes();
    void tokenSecretIsRandomPerRun();
    void executablePrintsItsPort();

private:
    // A query, when given, replaces the URL's query part.
    QUrl url(const QString &path, const QString &query = {}) const
    {
        QUrl u(service->baseURL() + path);
        if (!query.isEmpty())
            u.setQuery(query);
        return u;
    }
    std::map<QByteArray, QByteArray> bearer(const QString &token) const
    {
        return {{"Authorization", "Bearer " + token.toUtf8()}};
    }
    QString demoToken() const { return service->issueToken(demo::userId); }

    // Rebuilt in init() for every test, so no test sees another's requests or failed logins.
    std::unique_ptr<LocalService> service;
    // Made afresh for each test: closing its connections lets the service stop at once.
    std::unique_ptr<HttpProbe> probe;
};

// loginFailureLimit is 3 so the rate-limit test reaches the limit in three failed logins.
void TestLocalServiceApi::init()
{
    LocalService::Options options;
    options.demo = true;
    options.jwtSecret = secret;
    options.loginFailureLimit = 3;
    service = std::make_unique<LocalService>(options);
    // start() returning a positive value is taken as the listening port being open.
    QVERIFY(service->start() > 0);
    probe = std::make_unique<HttpProbe>();
}

void TestLocalServiceApi::cleanup()
{
    // The probe goes first so its open connections are closed before the service shuts down.
    probe.reset();
    service.reset();
}

void TestLocalServiceApi::login_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QJsonValue>("message");

    QTest::addRow("right password") << loginBody(demo::email, demo::password) << 200 << QJsonValue();
    // E-mail matching ignores case.
    QTest::addRow("e-mail in other case")
        << loginBody("Viewer@Orvane.Test", demo::password) << 200 << QJsonValue();
    QTest::addRow("wrong password") << loginBody(demo::email, "nope") << 401
                                    << QJsonValue("Invalid email or password");
    QTest::addRow("unknown account") << loginBody("nobody@orvane.test", demo::password) << 401
                                     << QJsonValue("Invalid email or password");
    QTest::addRow("malformed JSON") << QByteArray("{\"email\":") << 400 << QJsonValue("Malformed JSON body");
    // Wrong member types give 400 with an array of messages, one per invalid member, rather than a
    // single string.
    QTest::addRow("missing members") << QByteArray("{\"email\":7}") << 400
                                     << QJsonValue(QJsonArray {
                                            "email must be an email", "password should not be empty"});
}

void TestLocalServiceApi::login()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QJsonValue, message);

    const auto answer = probe->post(url("/auth/login"), body);
    QCOMPARE(answer.status, status);
    QVERIFY(answer.header("Content-Type").startsWith("application/json"));
    const auto json = answer.json();
    // Refusals must carry the expected message and no token.
    if (status != 200) {
        QCOMPARE(json.value("message"), message);
        QVERIFY(!json.contains("accessToken"));
        return;
    }
    QCOMPARE(json.value("user").toObject().value("email").toString(), QString(demo::email));
    QVERIFY(!json.value("refreshToken").toString().isEmpty());
    const auto token = json.value("accessToken").toString().toUtf8();
    // The access token must verify with the service's secret, carry the user id and expire in the
    // future, and must fail with another secret.
    const auto claims = jwt::verify(token, secret, QDateTime::currentDateTimeUtc());
    QVERIFY(claims);
    QCOMPARE(claims->value("userId").toString(), QString(demo::userId));
    QVERIFY(claims->value("exp").isDouble());
    QVERIFY(claims->value("exp").toDouble() > QDateTime::currentSecsSinceEpoch());
    QVERIFY(!jwt::verify(token, "another secret", QDateTime::currentDateTimeUtc()));
}

void TestLocalServiceApi::repeatedFailuresAreRateLimited()
{
    // Three wrong passwords reach the limit of 3 set in init().
    for (int i = 0; i < 3; ++i)
        QCOMPARE(probe->post(url("/auth/login"), loginBody(demo::email, "wrong")).status, 401);
    // Even the right password waits out the window now.
    const auto limited = probe->post(url("/auth/login"), loginBody(demo::email, demo::password));
    QCOMPARE(limited.status, 429);
    const auto retryAfter = limited.json().value("retryAfter").toInt();
    QVERIFY(retryAfter > 0 && retryAfter <= 60);
    // The JSON retryAfter and the Retry-After header must agree, within 1 to 60 s.
    QCOMPARE(limited.header("Retry-After"), QByteArray::number(retryAfter));
    // Another account is not held up.
    QCOMPARE(probe->post(url("/auth/login"), loginBody(demo::secondEmail, demo::secondPassword)).status, 200);
}

void TestLocalServiceApi::accountNeedsAValidToken_data()
{
    QTest::addColumn<QString>("kind");
    for (const auto *kind :
        {"none", "not a token", "other scheme", "expired", "other secret", "unknown user"})
        QTest::addRow("%s", kind) << QString(kind);
}

void TestLocalServiceApi::accountNeedsAValidToken()
{
    QFETCH(QString, kind);
    const auto now = QDateTime::currentDateTimeUtc();
    const std::map<QString, QString> authorizations {
        {"none", {}},
        {"not a token", "Bearer not.a.token"},
        {"other scheme", "Basic dXNlcjpwYXNz"},
        {"expired", "Bearer " + service->issueToken(demo::userId, now.addSecs(-5))},
        {"other secret",
            "Bearer "
                + QString::fromLatin1(jwt::sign(
                    {{"userId", demo::userId}, {"exp", now.addSecs(600).toSecsSinceEpoch()}}, "forged"))},
        {"unknown user", "Bearer " + service->issueToken("user-nobody")},
    };
    const auto &authorization = authorizations.at(kind);
    std::map<QByteArray, QByteArray> headers;
    if (!authorization.isEmpty())
        headers["Authorization"] = authorization.toUtf8();
    const auto refused = probe->get(url("/auth/me"), headers);
    QCOMPARE(refused.status, 401);
    QVERIFY(refused.json().value("message").isString());

    // A valid token still works afterwards, so the refusal above is specific to the bad
    // authorization.
    const auto me = probe->get(url("/auth/me"), bearer(demoToken()));
    QCOMPARE(me.status, 200);
    QCOMPARE(me.json().value("email").toString(), QString(demo::email));
    QStringList organizations;
    for (const auto &organization : me.json().value("organizations").toArray())
        organizations.append(organization.toObject().value("id").toString());
    QCOMPARE(organizations, QStringList({"org-northlight", "org-harbour"}));
}

void TestLocalServiceApi::catalogueHonoursTheClientsQuery()
{
    QUrlQuery query;
    // The query mirrors the client's: in-person releases with status ACTIVE, ending after a day
    // ago, up to 50 items.
    query.setQueryItems({{"take", "50"}, {"releaseType", "in-person"}, {"status", "ACTIVE"},
        {"afterEnd", QDateTime::currentDateTimeUtc().addDays(-1).toString(Qt::ISODate)}});
    const auto northlight
        = probe->get(url("/events/organization/org-northlight", query.toString()), bearer(demoToken()));
    QCOMPARE(northlight.status, 200);
    const auto items = northlight.json().value("items").toArray();
    // In start order; the virtual release and the long-ended screening are left out.
    QCOMPARE(idsOf(items), QStringList({"evt-last-orchard", "evt-salt-roads", "evt-night-harbour"}));

    const auto harbour
        = probe->get(url("/events/organization/org-harbour", query.toString()), bearer(demoToken()));
    // The shared screening is listed by both organizations; the draft is not.
    QCOMPARE(
        idsOf(harbour.json().value("items").toArray()), QStringList({"evt-paper-moons", "evt-salt-roads"}));

    const auto nightHarbour = items.last().toObject();
    const auto release = nightHarbour.value("release").toObject();
    QCOMPARE(nightHarbour.value("title").toString(), QString("Night Harbour: Opening Gala"));
    QCOMPARE(release.value("title").toObject().value("title").toString(), QString("Night Harbour"));
    QCOMPARE(release.value("hlsUrl").toString(), service->baseURL() + "/media/sample-fmp4/hls/master.m3u8");
    QCOMPARE(release.value("drmAssetId").toString(), QString(demo::fmp4AssetId));
    QCOMPARE(
        release.value("banner").toObject().value("filename").toString(), QString("banner-night-harbour.png"));
    QCOMPARE(nightHarbour.value("timezone").toString(), QString("America/New_York"));
    const auto start = QDateTime::fromString(nightHarbour.value("start").toString(), Qt::ISODateWithMs);
    // The demo start is about 80 hours from now, allowed to drift by up to two minutes.
    QVERIFY(qAbs(QDateTime::currentDateTimeUtc().secsTo(start) - 80 * 3600) < 120);
    // The screening without a media address has none in its release.
    QVERIFY(!items[1].toObject().value("release").toObject().contains("hlsUrl"));

    // take limits the count to 1 item.
    const auto one = probe->get(url("/events/organization/org-northlight", "take=1"), bearer(demoToken()));
    QCOMPARE(one.json().value("items").toArray().size(), 1);
}

void TestLocalServiceApi::catalogueRefusesBadQueriesAndStrangers()
{
    const auto badDate
        = probe->get(url("/events/organization/org-northlight", "afterEnd=yesterday"), bearer(demoToken()));
    QCOMPARE(badDate.status, 400);
    QCOMPARE(badDate.json().value("message").toArray().first().toString(),
        QString("afterEnd must be a valid ISO 8601 date string"));
    QCOMPARE(
        probe->get(url("/events/organization/org-northlight", "take=zero"), bearer(demoToken())).status, 400);

    // The second user's token is valid, so 403 means access is refused while 404 means the
    // organization is unknown.
    const auto second = service->issueToken(demo::secondUserId);
    QCOMPARE(probe->get(url("/events/organization/org-northlight"), bearer(second)).status, 403);
    QCOMPARE(probe->get(url("/events/organization/org-nowhere"), bearer(second)).status, 404);
    // Without a token the answer is 401 before any organization check.
    QCOMPARE(probe->get(url("/events/organization/org-harbour")).status, 401);
}

void TestLocalServiceApi::mediaLookups()
{
    const auto token = demoToken();
    const auto bySlug = probe->get(url("/events/offline-player/salt-roads"), bearer(token));
    QCOMPARE(bySlug.status, 200);
    QCOMPARE(bySlug.json().value("drmAssetId").toString(), QString(demo::tsAssetId));
    QCOMPARE(
        bySlug.json().value("hlsUrl").toString(), service->baseURL() + "/media/sample-ts/hls/master.m3u8");

    // paper-moons has no media address, so the lookup by slug answers 404.
    QCOMPARE(probe->get(url("/events/offline-player/paper-moons"), bearer(token)).status, 404);
    QCOMPARE(probe->get(url("/events/offline-player/no-such-slug"), bearer(token)).status, 404);
    QCOMPARE(probe->get(url("/events/offline-player/salt-roads")).status, 401);

    const auto byId = probe->get(url("/events/evt-paper-moons/offline-media"), bearer(token));
    QCOMPARE(byId.status, 200);
    // Lookup by id answers only the event id and asset id.
    QCOMPARE(byId.json(), QJsonObject({{"eventId", "evt-paper-moons"}, {"drmAssetId", demo::aesAssetId}}));
    // The lookup by id gives 404 for night-harbour.
    QCOMPARE(probe->get(url("/events/evt-night-harbour/offline-media"), bearer(token)).status, 404);
    // A screening of an organization the viewer does not belong to stays hidden.
    const auto second = service->issueToken(demo::secondUserId);
    QCOMPARE(probe->get(url("/events/offline-player/night-harbour"), bearer(second)).status, 404);
}

void TestLocalServiceApi::demoFilmRecord()
{
    const auto record = probe->get(url("/films/demo"));
    QCOMPARE(record.status, 200);
    QCOMPARE(record.json(),
        QJsonObject({{"assetId", demo::filmAssetId},
            {"hlsUrl", QString(service->baseURL() + "/media/" + demo::filmAssetId + "/hls/master.m3u8")},
            {"title", "The Long Quiet"}, {"banner", demo::filmBanner}}));
    auto catalogue = service->catalogue();
    // Clearing the demo film through setCatalogue makes the endpoint answer 404.
    catalogue.demoFilm = {};
    service->setCatalogue(catalogue);
    QCOMPARE(probe->get(url("/films/demo")).status, 404);
}

void TestLocalServiceApi::webSignInEndsInTheAppScheme()
{
    const auto answer = probe->get(url("/auth/google", "app=offline-player"));
    // The 302 is visible only because HttpProbe does not follow redirects.
    QCOMPARE(answer.status, 302);
    const QUrl callback(QString::fromUtf8(answer.header("Location")));
    QCOMPARE(callback.scheme(), QString("orvane-offline-player"));
    // The token arrives as the jwt query item of the app-scheme callback and must verify like a
    // login token.
    const auto token = QUrlQuery(callback).queryItemValue("jwt");
    QVERIFY(jwt::verify(token.toUtf8(), secret, QDateTime::currentDateTimeUtc()));
    QCOMPARE(
        probe->get(url("/auth/me"), bearer(token)).json().value("email").toString(), QString(demo::email));

    QCOMPARE(probe->get(url("/auth/facebook", "app=offline-player")).status, 302);
    // Without app the sign-in is refused with 400; an unknown provider gives 404.
    QCOMPARE(probe->get(url("/auth/google")).status, 400);
    QCOMPARE(probe->get(url("/auth/myspace", "app=offline-player")).status, 404);
}

void TestLocalServiceApi::unknownPathsAnswerJson404()
{
    const auto answer = probe->get(url("/no/such/route"));
    QCOMPARE(answer.status, 404);
    QCOMPARE(answer.json().value("message").toString(), QString("Cannot GET /no/such/route"));
    // A known path with an unsupported method also answers 404.
    QCOMPARE(probe->send("DELETE", url("/auth/me")).status, 404);
}

void TestLocalServiceApi::requestLogCountsRequestsAndBytes()
{
    service->clearRequests();
    const auto first = probe->get(url("/films/demo"));
    probe->get(url("/films/demo"));
    probe->get(url("/auth/me"));
    // A complete answer is in the log by the time the client has it.
    QCOMPARE(service->requestCount("/films/"), 2);
    // Bytes are summed per path: two identical answers give twice the first body's size.
    QCOMPARE(service->bytesSent("/films/demo"), 2 * first.body.size());
    const auto records = service->requests();
    QCOMPARE(records.size(), 3);
    QCOMPARE(records.last().path, QString("/auth/me"));
    // The refused /auth/me request is logged with its 401 status.
    QCOMPARE(records.last().status, 401);

    // The admin view lists the same, and is not itself logged.
    const auto listed = probe->get(url("/_admin/requests"), adminAuthorization(service->adminToken()))
                            .jsonValue()
                            .toArray();
    QCOMPARE(listed.size(), 3);
    QCOMPARE(listed.first().toObject().value("bytesSent").toInteger(), first.body.size());
    // The count is still 3 after the admin request, so admin requests are not logged.
    QCOMPARE(service->requests().size(), 3);
}

void TestLocalServiceApi::tokenSecretIsRandomPerRun()
{
    // Without a secret of its own, no run accepts a token another run (or anyone else) signed.
    LocalService::Options options;
    options.demo = true;
    // Neither service gets a jwtSecret, so each makes its own secret and admin token.
    LocalService first(options), second(options);
    QVERIFY(first.start() > 0);
    QVERIFY(second.start() > 0);
    const QString token = first.issueToken(demo::userId);
    // The probe made in init() can also reach these extra services.
    QCOMPARE(probe->get(QUrl(first.baseURL() + "/auth/me"), bearer(token)).status, 200);
    QCOMPARE(probe->get(QUrl(second.baseURL() + "/auth/me"), bearer(token)).status, 401);
    QVERIFY(first.adminToken() != second.adminToken());
}

void TestLocalServiceApi::executablePrintsItsPort()
{
    const auto program = qEnvironmentVariable("ORVANE_LOCALSERVICE");
    QVERIFY2(!program.isEmpty(), "ORVANE_LOCALSERVICE names the executable");
    QProcess process;
    process.setProgram(program);
    // Port 0 lets the system choose a free port, which the test learns from the output.
    process.setArguments({"--port", "0", "--demo"});
    process.start();
    QVERIFY(process.waitForStarted(10000));
    QRegularExpressionMatch match;
    // peek reads the output without consuming it, so the second search can still find text printed
    // before the first matched; only the first 4096 bytes are searched.
    QTRY_VERIFY_WITH_TIMEOUT(
        (match = QRegularExpression(R"(port=(\d+))").match(QString::fromUtf8(process.peek(4096)))).hasMatch(),
        10000);
    const auto port = match.captured(1).toInt();
    QVERIFY(port > 0);
    const auto record = probe->get(QUrl(QStringLiteral("http://127.0.0.1:%1/films/demo").arg(port)));
    QCOMPARE(record.json().value("assetId").toString(), QString(demo::filmAssetId));
    // The admin token is printed for whoever started it, and nothing else opens the admin door.
    QTRY_VERIFY_WITH_TIMEOUT(
        (match
            = QRegularExpression(R"(admin token=([0-9a-f]+))").match(QString::fromUtf8(process.peek(4096))))
            .hasMatch(),
        10000);
    const QUrl faults(QStringLiteral("http://127.0.0.1:%1/_admin/faults").arg(port));
    QCOMPARE(probe->get(faults, adminAuthorization(match.captured(1))).status, 200);
    // Without the printed admin token the admin endpoint answers 401.
    QCOMPARE(probe->get(faults).status, 401);
    // terminate must lead to a normal exit with code 0 within 10 s.
    process.terminate();
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestLocalServiceApi)
#include "tst_localservice_api.moc"
