// The session without a server: token claims, the saved record through the real Secret Service,
// sign-out, the web sign-in callback, addresses and the error vocabulary.
#include "AnalyticsClient.h"
#include "CrashReporter.h"
#include "Keychain.h"
#include "OrvaneAPI.h"
#include "ServiceTestSupport.h"
#include "Session.h"
#include "Transport.h"
#include "Usage.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTest>

using namespace orvane;
using namespace orvane::test;

class TestSession : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void claims_data();
    void claims();
    void hugeExpiryIsFarFuture_data();
    void hugeExpiryIsFarFuture();
    void sessionRecord_data();
    void sessionRecord();
    void keychainRoundTrip();
    void keychainServiceName();
    void restore_data();
    void restore();
    void signInPersistsAndSignOutDeletes();
    void signOutWithNothingSaved();
    void webCallback_data();
    void webCallback();
    void trackedUser();
    void restBase_data();
    void restBase();
    void oauthStartURL();
    void rateLimit_data();
    void rateLimit();
    void errorTexts();
    void answers_data();
    void answers();
    void loginAnswers_data();
    void loginAnswers();
    void perViewerCaches();
    void unreadableCacheIsSetAside();
};

namespace {

QString tokenWithPayload(const QByteArray &middle)
{
    return QStringLiteral("eyJhbGciOiJIUzI1NiJ9.") + QString::fromLatin1(middle) + QStringLiteral(".c2ln");
}

std::optional<QByteArray> loadItem(const QString &service)
{
    return run(Keychain(service).load()).value.value_or(std::nullopt);
}

void saveItem(const QString &service, const QByteArray &data)
{
    QVERIFY(run(Keychain(service).save(data)).value.value_or(false));
}

} // namespace

void TestSession::claims_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("hasClaims");
    QTest::addColumn<QVariant>("expiry"); // seconds since the epoch, or invalid for none
    QTest::addColumn<QVariant>("userId");

    // 3n+1 bytes of JSON give 4n+2 characters of unpadded Base64.
    QByteArray json = R"({"exp":1700000000,"userId":"u-1"})";
    while (json.size() % 3 != 1)
        json.insert(1, ' ');
    const QByteArray full = base64url(json);
    QCOMPARE(full.size() % 4, 2);
    QTest::addRow("padding of two") << tokenWithPayload(full) << true << QVariant(1700000000.0)
                                    << QVariant("u-1");
    QTest::addRow("length 4n+1 cannot decode")
        << tokenWithPayload(full + "A") << false << QVariant() << QVariant();
    QTest::addRow("empty middle piece")
        << QStringLiteral("eyJhbGciOiJIUzI1NiJ9..c2ln") << false << QVariant() << QVariant();
    QTest::addRow("four pieces") << QStringLiteral("a.") + tokenWithPayload(full) << false << QVariant()
                                 << QVariant();
    QTest::addRow("not Base64") << tokenWithPayload("e30*") << false << QVariant() << QVariant();
    QTest::addRow("top level is a list")
        << tokenWithPayload(base64url("[1,2]")) << false << QVariant() << QVariant();
    QTest::addRow("URL-safe alphabet")
        << makeToken({{"exp", 1.0}, {"userId", "??>>"}}) << true << QVariant(1.0) << QVariant("??>>");
    QTest::addRow("fractional exp") << makeToken({{"exp", 1700000000.5}}) << true << QVariant(1700000000.5)
                                    << QVariant();
    QTest::addRow("exp as a string") << makeToken({{"exp", "1700000000"}}) << true << QVariant()
                                     << QVariant();
    QTest::addRow("numeric userId") << makeToken({{"userId", 42}}) << true << QVariant() << QVariant();
}

void TestSession::claims()
{
    QFETCH(QString, token);
    QFETCH(bool, hasClaims);
    QFETCH(QVariant, expiry);
    QFETCH(QVariant, userId);

    QCOMPARE(jwtClaims(token).has_value(), hasClaims);
    const auto exp = jwtExpiry(token);
    QCOMPARE(exp.has_value(), expiry.isValid());
    if (exp)
        QCOMPARE(exp->toMSecsSinceEpoch(), qint64(expiry.toDouble() * 1000));

    Sandbox sandbox;
    UsageReporter usage(nullptr);
    OrvaneAPI api(sandbox.dependencies(&usage));
    api.completeOAuthSignIn(QUrl(QStringLiteral("orvane-offline-player://auth?jwt=") + token));
    QCOMPARE(api.userId().has_value(), userId.isValid());
    if (userId.isValid())
        QCOMPARE(*api.userId(), userId.toString());
    // A token without an expiry never counts as expired.
    QCOMPARE(api.isSessionExpired(QDateTime::currentDateTimeUtc().addYears(100)), expiry.isValid());
    run(api.keychain().clear());
}

void TestSession::hugeExpiryIsFarFuture_data()
{
    QTest::addColumn<double>("exp");
    // Each of these once came out as a date in the past (the milliseconds overflowed).
    QTest::addRow("past the 64-bit milliseconds") << 1e17;
    QTest::addRow("past the 64-bit seconds") << 1e19;
    QTest::addRow("largest double") << 1.7976931348623157e308;
}

void TestSession::hugeExpiryIsFarFuture()
{
    QFETCH(double, exp);
    Sandbox sandbox;
    UsageReporter usage(nullptr);
    OrvaneAPI api(sandbox.dependencies(&usage));
    api.completeOAuthSignIn(
        QUrl(QStringLiteral("orvane-offline-player://auth?jwt=") + makeToken({{"exp", exp}})));
    QVERIFY(api.sessionExpiry().has_value());
    QVERIFY(*api.sessionExpiry() > QDateTime::currentDateTimeUtc().addYears(5000));
    QVERIFY(!api.isSessionExpired());
    run(api.keychain().clear());
}

void TestSession::sessionRecord_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("decodes");

    QTest::addRow("all members") << QByteArray(
        R"({"accessToken":"t","refreshToken":"r","apiURL":"u","email":"e"})")
                                 << true;
    QTest::addRow("no refresh token")
        << QByteArray(R"({"accessToken":"t","apiURL":"u","email":"e"})") << true;
    QTest::addRow("unknown keys") << QByteArray(R"({"accessToken":"t","apiURL":"u","extra":[1]})") << true;
    QTest::addRow("no apiURL") << QByteArray(R"({"accessToken":"t","email":"e"})") << false;
    QTest::addRow("no token") << QByteArray(R"({"apiURL":"u"})") << false;
    QTest::addRow("numeric e-mail") << QByteArray(R"({"accessToken":"t","apiURL":"u","email":5})") << false;
    QTest::addRow("not JSON") << QByteArray("accessToken=t") << false;
}

void TestSession::sessionRecord()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, decodes);
    const auto session = Session::fromJson(json);
    QCOMPARE(session.has_value(), decodes);
    if (session)
        QCOMPARE(Session::fromJson(session->toJson()), session);
}

void TestSession::keychainRoundTrip()
{
    Sandbox sandbox;
    const QString service = sandbox.keychainService;
    QCOMPARE(loadItem(service), std::nullopt);
    saveItem(service, "first");
    saveItem(service, "second");
    QCOMPARE(loadItem(service), QByteArray("second"));
    // Queued in order: the clear asked for after a save is never overtaken by it.
    const Keychain keychain(service);
    keychain.save("third");
    QVERIFY(run(keychain.clear()).value.value_or(false));
    QCOMPARE(loadItem(service), std::nullopt);
    QVERIFY(run(keychain.clear()).value.value_or(false));
}

void TestSession::keychainServiceName()
{
    QCOMPARE(Keychain::serviceFor(QString()), QStringLiteral("com.orvane.mac.session"));
    QCOMPARE(Keychain::serviceFor(QStringLiteral("com.orvane.mac.dev")),
        QStringLiteral("com.orvane.mac.dev.session"));
    Sandbox sandbox;
    UsageReporter usage(nullptr);
    OrvaneAPI::Dependencies deps
        = sandbox.dependencies(&usage, {{"CFBundleIdentifier", "com.example.player"}});
    deps.keychainService.clear();
    OrvaneAPI api(deps);
    QCOMPARE(api.keychain().service(), QStringLiteral("com.example.player.session"));
}

void TestSession::restore_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<bool>("expired");

    const QString yesterday = tokenFor("u-1", QDateTime::currentDateTimeUtc().addDays(-1));
    const QString tomorrow = tokenFor("u-1", QDateTime::currentDateTimeUtc().addDays(1));
    auto record = [](const QJsonObject &object) { return QJsonDocument(object).toJson(); };
    QTest::addRow("current, no refresh token") << record(
        {{"accessToken", tomorrow}, {"apiURL", "http://127.0.0.1:9/graphql"}, {"email", "a@x.test"}})
                                               << true << false;
    QTest::addRow("expired yesterday")
        << record({{"accessToken", yesterday}, {"apiURL", "http://127.0.0.1:9/graphql"}}) << true << true;
    QTest::addRow("no apiURL") << record({{"accessToken", tomorrow}, {"email", "a@x.test"}}) << false
                               << false;
    QTest::addRow("not JSON") << QByteArray("garbage") << false << false;
}

void TestSession::restore()
{
    QFETCH(QByteArray, record);
    QFETCH(bool, signedIn);
    QFETCH(bool, expired);
    Sandbox sandbox;
    saveItem(sandbox.keychainService, record);

    UsageReporter usage(nullptr);
    OrvaneAPI api(sandbox.dependencies(&usage));
    const QString initialURL = api.graphqlURL();
    QVERIFY(run(api.restoreSession()).finished);
    QCOMPARE(api.isSignedIn(), signedIn);
    QCOMPARE(api.isSessionExpired(), expired);
    if (signedIn) {
        const Session saved = *Session::fromJson(record);
        QCOMPARE(api.accessToken(), saved.accessToken);
        QCOMPARE(api.refreshToken(), std::nullopt);
        QCOMPARE(api.graphqlURL(), saved.apiURL);
        QCOMPARE(api.email(), saved.email);
        QCOMPARE(api.sessionExpiry(), jwtExpiry(saved.accessToken));
    } else {
        QCOMPARE(api.accessToken(), std::nullopt);
        QCOMPARE(api.graphqlURL(), initialURL);
        // What could not be read stays where it was.
        QCOMPARE(loadItem(sandbox.keychainService), record);
    }
    run(api.keychain().clear());
}

void TestSession::signInPersistsAndSignOutDeletes()
{
    Sandbox sandbox;
    UsageReporter usage(nullptr);
    const QString token = tokenFor("u-7", QDateTime::currentDateTimeUtc().addDays(1));
    {
        OrvaneAPI api(sandbox.dependencies(&usage));
        api.setGraphqlURL(QStringLiteral("http://127.0.0.1:4711/graphql"));
        api.completeOAuthSignIn(QUrl(QStringLiteral("orvane-offline-player://auth?jwt=") + token));
    }
    // The save was queued; a later launch's read waits behind it.
    OrvaneAPI relaunched(sandbox.dependencies(&usage));
    QVERIFY(run(relaunched.restoreSession()).finished);
    QVERIFY(relaunched.isSignedIn());
    QCOMPARE(relaunched.accessToken(), token);
    QCOMPARE(relaunched.graphqlURL(), QStringLiteral("http://127.0.0.1:4711/graphql"));
    QCOMPARE(relaunched.userId(), QStringLiteral("u-7"));

    relaunched.signOut();
    QVERIFY(!relaunched.isSignedIn());
    QCOMPARE(relaunched.accessToken(), std::nullopt);
    QCOMPARE(relaunched.sessionExpiry(), std::nullopt);
    // The address in force survives sign-out.
    QCOMPARE(relaunched.graphqlURL(), QStringLiteral("http://127.0.0.1:4711/graphql"));
    QCOMPARE(loadItem(sandbox.keychainService), std::nullopt);
}

void TestSession::signOutWithNothingSaved()
{
    Sandbox sandbox;
    UsageReporter usage(nullptr);
    OrvaneAPI api(sandbox.dependencies(&usage));
    api.signOut();
    QVERIFY(!api.isSignedIn());
    QTRY_VERIFY_WITH_TIMEOUT(!Keychain::isBusy(), 10000);
    QCOMPARE(loadItem(sandbox.keychainService), std::nullopt);
}

void TestSession::webCallback_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("token"); // empty: refused

    QTest::addRow("token") << "jwt=aaa.bbb.ccc"
                           << "aaa.bbb.ccc";
    QTest::addRow("two tokens: the first") << "jwt=first&jwt=second"
                                           << "first";
    QTest::addRow("empty token") << "jwt="
                                 << "";
    QTest::addRow("no token") << "token=aaa"
                              << "";
    QTest::addRow("name differs in case") << "JWT=aaa"
                                          << "";
}

void TestSession::webCallback()
{
    QFETCH(QString, query);
    QFETCH(QString, token);
    Sandbox sandbox;
    UsageReporter usage(nullptr);
    OrvaneAPI api(sandbox.dependencies(&usage));
    const QUrl callback(QStringLiteral("orvane-offline-player://auth?") + query);
    if (token.isEmpty()) {
        try {
            api.completeOAuthSignIn(callback);
            QFAIL("a callback without a token was accepted");
        } catch (const APIError &error) {
            QCOMPARE(error, APIError::missingData("sign-in token"));
            QCOMPARE(error.errorDescription(), QStringLiteral("API response missing sign-in token"));
        }
        QVERIFY(!api.isSignedIn());
        return;
    }
    api.completeOAuthSignIn(callback);
    QVERIFY(api.isSignedIn());
    QCOMPARE(api.accessToken(), token);
    QCOMPARE(api.email(), std::nullopt);
    QCOMPARE(api.refreshToken(), std::nullopt);
    QVERIFY(!api.isSessionExpired());
    run(api.keychain().clear());
}

void TestSession::trackedUser()
{
    Sandbox sandbox;
    QTemporaryDir analyticsDir;
    AnalyticsClient client(
        {"key", QUrl("http://127.0.0.1:9"), analyticsDir.path(), "Orvane", "1", "1", false});
    UsageReporter usage(&client);
    OrvaneAPI api(sandbox.dependencies(&usage));

    api.completeOAuthSignIn(QUrl(QStringLiteral("orvane-offline-player://auth?jwt=")
        + tokenFor("u-9", QDateTime::currentDateTimeUtc())));
    QCOMPARE(client.userId(), QStringLiteral("u-9"));
    QCOMPARE(usage.identified(), UsageReporter::Identity("u-9", std::nullopt));

    api.signOut();
    QVERIFY(client.userId().isEmpty());
    QCOMPARE(usage.identified(), std::nullopt);

    // A token without a user id identifies nobody.
    api.completeOAuthSignIn(
        QUrl(QStringLiteral("orvane-offline-player://auth?jwt=") + makeToken({{"exp", 1.0}})));
    QCOMPARE(usage.identified(), std::nullopt);
    run(api.keychain().clear());
}

void TestSession::restBase_data()
{
    QTest::addColumn<QString>("apiURL");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected"); // empty: no base

    QTest::addRow("path and query dropped") << "https://api.example.test:8443/graphql?x=1#f"
                                            << "auth/me"
                                            << "https://api.example.test:8443/auth/me";
    QTest::addRow("several components") << "http://127.0.0.1:5000/graphql"
                                        << "events/organization/org-1"
                                        << "http://127.0.0.1:5000/events/organization/org-1";
    QTest::addRow("escaped id stays one component")
        << "http://127.0.0.1:5000"
        << "events/offline-player/" + transport::pathComponent("a/b?c#d")
        << "http://127.0.0.1:5000/events/offline-player/a%2Fb%3Fc%23d";
    QTest::addRow("not an address") << "not a url"
                                    << "auth/me"
                                    << "";
    QTest::addRow("no host") << "/graphql"
                             << "auth/me"
                             << "";
    QTest::addRow("empty") << ""
                           << "auth/me"
                           << "";
}

void TestSession::restBase()
{
    QFETCH(QString, apiURL);
    QFETCH(QString, path);
    QFETCH(QString, expected);
    Sandbox sandbox;
    UsageReporter usage(nullptr);
    OrvaneAPI api(sandbox.dependencies(&usage));
    api.setGraphqlURL(apiURL);
    const auto base = api.restBaseURL();
    QCOMPARE(base.has_value(), !expected.isEmpty());
    if (base)
        QCOMPARE(transport::appendingPath(*base, path).toString(QUrl::FullyEncoded), expected);
    else
        QCOMPARE(apiErrorOf(thrownBy(api.getJSON(path))), APIError::invalidURL());
}

void TestSession::oauthStartURL()
{
    Sandbox sandbox;
    UsageReporter usage(nullptr);
    OrvaneAPI api(sandbox.dependencies(&usage));
    // The default API URL sits on the CDN host; the web sign-in goes to the API host itself.
    const QUrl defaultAPI = Bundle().apiURL();
    QCOMPARE(api.graphqlURL(), defaultAPI.toString());
    const QUrl google = *api.oauthStartURL(OAuthProvider::google);
    QVERIFY(google.host() != defaultAPI.host());
    QCOMPARE(google.scheme(), defaultAPI.scheme());
    QCOMPARE(google.path(), QStringLiteral("/auth/google"));
    QCOMPARE(google.query(), QStringLiteral("app=offline-player"));

    api.setGraphqlURL(QStringLiteral("http://127.0.0.1:4711/graphql?debug=1"));
    QCOMPARE(api.oauthStartURL(OAuthProvider::facebook)->toString(),
        QStringLiteral("http://127.0.0.1:4711/auth/facebook?app=offline-player"));
    api.setGraphqlURL(QStringLiteral("::"));
    QCOMPARE(api.oauthStartURL(OAuthProvider::google), std::nullopt);
}

void TestSession::rateLimit_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QVariant>("header"); // invalid: no header
    QTest::addColumn<qint64>("seconds");

    QTest::addRow("body wins") << QByteArray(R"({"retryAfter":30})") << QVariant("120") << qint64(30);
    QTest::addRow("body 30.0 is integral")
        << QByteArray(R"({"retryAfter":30.0})") << QVariant() << qint64(30);
    QTest::addRow("body as string") << QByteArray(R"({"retryAfter":"30"})") << QVariant() << qint64(60);
    QTest::addRow("fractional body falls to header")
        << QByteArray(R"({"retryAfter":30.5})") << QVariant("45") << qint64(45);
    QTest::addRow("header with sign") << QByteArray("{}") << QVariant("+15") << qint64(15);
    QTest::addRow("negative header") << QByteArray("{}") << QVariant("-5") << qint64(-5);
    QTest::addRow("header with leading space") << QByteArray("{}") << QVariant(" 120") << qint64(60);
    QTest::addRow("header as HTTP date")
        << QByteArray("{}") << QVariant("Wed, 21 Oct 2015 07:28:00 GMT") << qint64(60);
    QTest::addRow("header past 64 bits") << QByteArray("{}") << QVariant("9223372036854775808") << qint64(60);
    QTest::addRow("sign only") << QByteArray("{}") << QVariant("+") << qint64(60);
    QTest::addRow("nothing") << QByteArray("") << QVariant() << qint64(60);
}

void TestSession::rateLimit()
{
    QFETCH(QByteArray, body);
    QFETCH(QVariant, header);
    QFETCH(qint64, seconds);
    const auto headerValue
        = header.isValid() ? std::optional<QByteArray>(header.toByteArray()) : std::nullopt;
    const APIError error = OrvaneAPI::rateLimited(transport::objectOf(body), headerValue);
    QCOMPARE(error, APIError::rateLimited(seconds));
}

void TestSession::errorTexts()
{
    const QList<std::pair<APIError, QString>> cases {
        {APIError::http(500), "API returned HTTP 500"},
        {APIError::rest("Wrong password"), "Wrong password"},
        {APIError::rateLimited(5), "Too many attempts. Please try again later."},
        {APIError::missingData("accessToken"), "API response missing accessToken"},
        {APIError::invalidURL(), "Invalid API URL"},
        {APIError::unauthorized(), "Your session has expired. Sign in again to continue."},
        {APIError::sessionChanged(), "You signed in again. Try once more."},
    };
    for (const auto &[error, text] : cases) {
        QCOMPARE(error.errorDescription(), text);
        QCOMPARE(QString::fromUtf8(error.what()), text);
    }
}

void TestSession::answers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("outcome"); // "json", or the error's text

    QTest::addRow("200 object") << 200 << QByteArray(R"({"a":1})") << "json";
    QTest::addRow("200 array") << 200 << QByteArray("[1]") << "json";
    QTest::addRow("200 not JSON") << 200 << QByteArray("<html>") << "API returned HTTP 200";
    QTest::addRow("200 empty") << 200 << QByteArray() << "API returned HTTP 200";
    QTest::addRow("403 with message") << 403 << QByteArray(R"({"message":"Not a member"})") << "Not a member";
    QTest::addRow("403 without message")
        << 403 << QByteArray(R"({"error":"Forbidden"})") << "API returned HTTP 403";
    QTest::addRow("500 message list")
        << 500 << QByteArray(R"({"message":["take must be a number","status is bad"]})")
        << "take must be a number, status is bad";
    QTest::addRow("500 list with a number")
        << 500 << QByteArray(R"({"message":["a",1]})") << "API returned HTTP 500";
    QTest::addRow("500 empty") << 500 << QByteArray() << "API returned HTTP 500";
    QTest::addRow("429 is no rate limit here")
        << 429 << QByteArray(R"({"retryAfter":5})") << "API returned HTTP 429";
    QTest::addRow("not HTTP, with message") << 0 << QByteArray(R"({"message":"odd"})") << "odd";
}

void TestSession::answers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, outcome);
    try {
        const QJsonValue json = transport::jsonOrError({status, body, std::nullopt});
        QCOMPARE(outcome, QStringLiteral("json"));
        QVERIFY(json.isObject() || json.isArray());
    } catch (const APIError &error) {
        QCOMPARE(error.errorDescription(), outcome);
    }
}

void TestSession::loginAnswers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("outcome"); // "token <email or ->", or the error's text

    QTest::addRow("signed in") << 200
                               << QByteArray(
                                      R"({"accessToken":"t","refreshToken":"r","user":{"email":"a@x"}})")
                               << "t a@x";
    QTest::addRow("no user") << 200 << QByteArray(R"({"accessToken":"t"})") << "t -";
    QTest::addRow("numeric e-mail") << 200 << QByteArray(R"({"accessToken":"t","user":{"email":1}})")
                                    << "t -";
    QTest::addRow("numeric token") << 200 << QByteArray(R"({"accessToken":12})")
                                   << "API response missing accessToken";
    QTest::addRow("401 empty body") << 401 << QByteArray() << "Sign-in failed (HTTP 401)";
    QTest::addRow("401 with message")
        << 401 << QByteArray(R"({"message":"Invalid email or password"})") << "Invalid email or password";
    QTest::addRow("400 message list")
        << 400 << QByteArray(R"({"message":["email is empty","password is empty"]})")
        << "email is empty, password is empty";
    QTest::addRow("not HTTP") << 0 << QByteArray() << "Sign-in failed (HTTP 0)";
    QTest::addRow("rate limited") << 429 << QByteArray(R"({"retryAfter":12})")
                                  << "Too many attempts. Please try again later.";
}

void TestSession::loginAnswers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, outcome);
    try {
        const transport::LoginGrant grant = transport::loginGrant({status, body, std::nullopt});
        QCOMPARE(grant.accessToken + u' ' + grant.email.value_or("-"), outcome);
    } catch (const APIError &error) {
        QCOMPARE(error.errorDescription(), outcome);
        if (status == 429)
            QCOMPARE(error.retryAfter(), 12);
    }
}

void TestSession::perViewerCaches()
{
    Sandbox sandbox;
    UsageReporter usage(nullptr);
    OrvaneAPI api(sandbox.dependencies(&usage));
    const QList<QJsonObject> events {{{"id", "e1"}}, {{"id", "e2"}}};
    const QString viewerFile = api.cacheURL("events-u-1");
    QVERIFY(viewerFile.startsWith(sandbox.dataHome.path() + "/Orvane/Cache/"));

    // Without a token: nothing written, nothing read even though a file is there.
    api.cacheRaw(events, "events");
    QVERIFY(QDir(sandbox.dataHome.path() + "/Orvane/Cache").isEmpty());
    QFile planted(viewerFile);
    QVERIFY(planted.open(QIODevice::WriteOnly));
    planted.write(R"([{"id":"planted"}])");
    planted.close();
    QVERIFY(api.cachedRaw("events").isEmpty());

    api.completeOAuthSignIn(QUrl("orvane-offline-player://auth?jwt=" + tokenFor("u-1", QDateTime())));
    QCOMPARE(api.cachedRaw("events").size(), 1);
    api.cacheRaw(events, "events");
    QCOMPARE(api.cachedRaw("events"), events);

    // Another viewer sees only their own file; a user id cannot walk out of the folder.
    api.completeOAuthSignIn(QUrl("orvane-offline-player://auth?jwt=" + tokenFor("../../x", QDateTime())));
    QVERIFY(api.cachedRaw("events").isEmpty());
    api.cacheRaw(events, "events");
    QVERIFY(QFile::exists(api.cacheURL("events-..%2F..%2Fx")));
    QVERIFY(!QFile::exists(sandbox.dataHome.path() + "/x.json"));
    run(api.keychain().clear());
}

void TestSession::unreadableCacheIsSetAside()
{
    Sandbox sandbox;
    UsageReporter usage(nullptr);
    OrvaneAPI api(sandbox.dependencies(&usage));
    api.completeOAuthSignIn(QUrl("orvane-offline-player://auth?jwt=" + tokenFor("u-2", QDateTime())));
    const QString path = api.cacheURL("events-u-2");
    for (const QByteArray &contents :
        {QByteArray("{not json"), QByteArray(R"({"id":"e1"})"), QByteArray("[1]")}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents);
        file.close();
        QVERIFY(api.cachedRaw("events").isEmpty());
    }
    QFile broken(path);
    QVERIFY(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
    broken.write("{not json");
    broken.close();
    api.cacheRaw({{{"id", "e1"}}}, "events");
    QCOMPARE(api.cachedRaw("events").size(), 1);
    QFile aside(path + ".corrupt");
    QVERIFY(aside.open(QIODevice::ReadOnly));
    QCOMPARE(aside.readAll(), QByteArray("{not json"));
    run(api.keychain().clear());
}

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
