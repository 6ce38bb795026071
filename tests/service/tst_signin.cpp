// Requests and sign-in against the local service: how answers become results or errors, the
// rejected-token hook, password and web sign-in, and the session they leave behind.
#include "Keychain.h"
#include "LiveService.h"
#include "Transport.h"
#include "WebAuthSession.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>

using namespace orvane;
using namespace orvane::test;
namespace demo = orvane::localservice::demo;

class TestSignIn : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void passwordSignInAndRelaunch();
    void refusedSignIn();
    void pendingCredentialChangesFinishBeforeExit();
    void repeatedFailuresAreRateLimited();
    void requestAddresses();
    void rejectedToken_data();
    void rejectedToken();
    void rejectionAfterAnotherSignInIsSessionChanged();
    void refusalsKeepTheSession();
    void transportFailures();
    void redirectsStayWithinTheService_data();
    void redirectsStayWithinTheService();
    void oversizedAnswersFail();
    void emailLookup();
    void webSignInEndToEnd();
};

namespace {

// Loads the saved session for a keychain service name by running the load to its end.
// value_or(std::nullopt) turns an outcome that holds no value into nullopt, so callers get nullopt
// both when nothing is stored and when the load gives no result.
std::optional<QByteArray> storedSession(const QString &service)
{
    return run(Keychain(service).load()).value.value_or(std::nullopt);
}

} // namespace

void TestSignIn::passwordSignInAndRelaunch()
{
    LiveService live;
    // run drives the sign-in coroutine until it ends and hands back its outcome; finished and
    // error are checked apart, since an outcome can be unfinished without holding an error.
    const Outcome<void> outcome = run(live.api->signIn(demo::email, demo::password));
    QVERIFY(outcome.finished);
    QVERIFY(!outcome.error);
    QVERIFY(live.api->isSignedIn());
    QCOMPARE(live.api->email(), QString(demo::email));
    QCOMPARE(live.api->userId(), QString(demo::userId));
    QVERIFY(live.api->refreshToken().has_value());
    QVERIFY(!live.api->isSessionExpired());
    // The bound is 23 hours from now, so any session lifetime above that passes, with slack for
    // the time spent before this check.
    QVERIFY(live.api->sessionExpiry() > QDateTime::currentDateTimeUtc().addSecs(23 * 3600));
    // Exactly one request was made, so the email and user id checked above came with the sign-in
    // answer and not from a later lookup.
    QCOMPARE(live.requestLines(), QStringList {"POST /auth/login"});

    // A later launch finds the session in the Secret Service, with the address it was made on.
    auto relaunched = live.makeClient();
    // Port 1 is only a starting address for the relaunched client; the comparison below shows that
    // restoreSession replaces it with the address the session was made on.
    relaunched->setGraphqlURL(QStringLiteral("http://127.0.0.1:1/graphql"));
    QVERIFY(run(relaunched->restoreSession()).finished);
    QVERIFY(relaunched->isSignedIn());
    QCOMPARE(relaunched->accessToken(), live.api->accessToken());
    QCOMPARE(relaunched->refreshToken(), live.api->refreshToken());
    QCOMPARE(relaunched->email(), QString(demo::email));
    QCOMPARE(relaunched->graphqlURL(), live.service.apiURL().toString());

    relaunched->signOut();
    // signOut queues the delete in the keychain; QTRY_VERIFY keeps the event loop running until
    // the queue is empty, so the read below sees the result.
    QTRY_VERIFY(!Keychain::isBusy());
    QCOMPARE(storedSession(live.sandbox.keychainService), std::nullopt);
}

void TestSignIn::pendingCredentialChangesFinishBeforeExit()
{
    LiveService live;
    live.signInAs(demo::userId); // a save, queued
    live.api->signOut(); // and a delete behind it
    // No event loop has run since the two calls, so the keychain still reports queued work.
    QVERIFY(Keychain::isBusy());
    // What the app does after its event loop has ended, before the process goes.
    QVERIFY(Keychain::finishPending(std::chrono::seconds(20)));
    QVERIFY(!Keychain::isBusy());
    // The store is empty afterwards, so the delete ran after the save.
    QCOMPARE(storedSession(live.sandbox.keychainService), std::nullopt);
}

void TestSignIn::refusedSignIn()
{
    LiveService live;
    live.signInAs(demo::secondUserId);
    const auto previousToken = live.api->accessToken();
    int calls = 0;
    // The hook captures calls by reference, so it must not run after this function returns.
    live.api->setOnUnauthorized([&] { ++calls; });
    // thrownBy runs the call and yields the error it raised, if any; apiErrorOf gives that error
    // as an optional APIError for comparison.
    const auto error = apiErrorOf(thrownBy(live.api->signIn(demo::email, QStringLiteral("wrong"))));
    QCOMPARE(error, APIError::rest("Invalid email or password"));
    // A failed sign-in leaves the session it found, and a 401 here is no rejected token.
    QCOMPARE(live.api->accessToken(), previousToken);
    QCOMPARE(calls, 0);

    // Empty credentials also end in a rest-kind error; only the kind is checked, not the message.
    const auto malformed = apiErrorOf(thrownBy(live.api->signIn(QString(), QString())));
    QVERIFY(malformed && malformed->kind() == APIError::Kind::rest);
}

void TestSignIn::repeatedFailuresAreRateLimited()
{
    LiveService live;
    std::optional<APIError> last;
    // Six wrong passwords in a row; only the last error is kept, so the limit has to be reached by
    // the sixth attempt at the latest.
    for (int attempt = 0; attempt < 6; ++attempt)
        last = apiErrorOf(thrownBy(live.api->signIn(demo::email, QStringLiteral("wrong"))));
    QVERIFY(last);
    QCOMPARE(last->kind(), APIError::Kind::rateLimited);
    // The retry hint has to be positive and no more than 60.
    QVERIFY(last->retryAfter() > 0 && last->retryAfter() <= 60);
    QVERIFY(!live.api->isSignedIn());
}

void TestSignIn::requestAddresses()
{
    LiveService live;
    live.signInAs(demo::userId);
    // The configured address carries a query, but the request lines below show it is not copied
    // into request paths. Query items follow the order in which they are given.
    live.api->setGraphqlURL(live.service.apiURL().toString() + QStringLiteral("?client=desktop"));
    QVERIFY(!run(live.api->getJSON(QStringLiteral("auth/me"))).error);
    QVERIFY(!run(live.api->getJSON(QStringLiteral("events/organization/org-harbour"),
                     {{"take", "2"}, {"status", "ACTIVE"}, {"afterEnd", "2026-01-01T00:00:00Z"}}))
                 .error);
    QCOMPARE(live.requestLines(),
        QStringList({"GET /auth/me",
            "GET /events/organization/org-harbour?take=2&status=ACTIVE&afterEnd=2026-01-01T00:00:00Z"}));
}

void TestSignIn::rejectedToken_data()
{
    // One column; each row runs rejectedToken once with that flag.
    QTest::addColumn<bool>("signedIn");
    QTest::addRow("signed in: the hook is called") << true;
    QTest::addRow("signed out: no hook") << false;
}

void TestSignIn::rejectedToken()
{
    QFETCH(bool, signedIn);
    LiveService live;
    // An expiry 60 seconds in the past makes the service answer 401; the signed-out row sends no
    // token and gets the same answer.
    if (signedIn)
        live.signInAs(demo::userId, QDateTime::currentDateTimeUtc().addSecs(-60));
    int calls = 0;
    live.api->setOnUnauthorized([&] { ++calls; });
    // Both rows get unauthorized; only the row with a session calls the hook, and the hook is
    // called once.
    QCOMPARE(apiErrorOf(thrownBy(live.api->getJSON(QStringLiteral("auth/me")))), APIError::unauthorized());
    QCOMPARE(calls, signedIn ? 1 : 0);
    // The client ends no session by itself.
    QCOMPARE(live.api->isSignedIn(), signedIn);
}

void TestSignIn::rejectionAfterAnotherSignInIsSessionChanged()
{
    LiveService live;
    live.signInAs(demo::userId, QDateTime::currentDateTimeUtc().addSecs(-60));
    int calls = 0;
    live.api->setOnUnauthorized([&] { ++calls; });
    // 300 ms of latency on the next /auth/me alone keeps that request in flight while the session
    // is replaced below.
    live.service.addFault({.path = "/auth/me", .times = 1, .latency = std::chrono::milliseconds(300)});
    auto outcome = std::make_shared<Outcome<QJsonValue>>();
    // capture starts the task without waiting and writes its result into the shared outcome; the
    // shared_ptr keeps that outcome alive until the task ends.
    test::detail::capture(live.api->getJSON(QStringLiteral("auth/me")), outcome);
    // While the expired token's request is on its way, the viewer signs out and in again.
    live.api->signOut();
    live.signInAs(demo::secondUserId);
    QTRY_VERIFY_WITH_TIMEOUT(outcome->finished, 10000);
    // The 401 answers a token from a session that is no longer current, so the client reports
    // sessionChanged and does not call the hook.
    QCOMPARE(apiErrorOf(outcome->error), APIError::sessionChanged());
    QCOMPARE(calls, 0);
    // The delayed request did get 401 from the service, so sessionChanged is the client's reading
    // of that answer.
    QCOMPARE(live.service.requests().first().status, 401);
}

void TestSignIn::refusalsKeepTheSession()
{
    LiveService live;
    live.signInAs(demo::secondUserId);
    int calls = 0;
    live.api->setOnUnauthorized([&] { ++calls; });
    // 403: not a rejected token.
    QCOMPARE(apiErrorOf(thrownBy(live.api->getJSON(QStringLiteral("events/organization/org-northlight")))),
        APIError::rest("You are not a member of this organization"));
    // A list of messages is one line.
    QCOMPARE(apiErrorOf(thrownBy(live.api->getJSON(QStringLiteral("events/organization/org-harbour"),
                 {{"take", "0"}, {"afterEnd", "yesterday"}}))),
        APIError::rest(
            "take must be an integer from 1 to 100, afterEnd must be a valid ISO 8601 date string"));
    // A one-time 503 on /auth/me; its error text comes from the injected fault.
    live.service.addFault({.path = "/auth/me", .times = 1, .status = 503});
    QCOMPARE(apiErrorOf(thrownBy(live.api->getJSON(QStringLiteral("auth/me")))),
        APIError::rest("Injected fault: HTTP 503"));
    // Neither the 403, the validation refusal nor the 503 calls the hook or ends the session.
    QCOMPARE(calls, 0);
    QVERIFY(live.api->isSignedIn());
}

void TestSignIn::transportFailures()
{
    LiveService live;
    live.signInAs(demo::userId);
    // A body cut short is the transport's failure, not an answer.
    live.service.addFault({.path = "/auth/me", .times = 1, .shortBodyBytes = 10});
    QVERIFY(isNetworkError(thrownBy(live.api->getJSON(QStringLiteral("auth/me")))));
    // With the service stopped, requests and sign-in both fail as network errors, and the session
    // from before remains.
    live.service.stop();
    QVERIFY(isNetworkError(thrownBy(live.api->getJSON(QStringLiteral("auth/me")))));
    QVERIFY(isNetworkError(thrownBy(live.api->signIn(demo::email, demo::password))));
    QVERIFY(live.api->isSignedIn());
}

void TestSignIn::redirectsStayWithinTheService_data()
{
    QTest::addColumn<QString>("path"); // the request redirected
    QTest::addColumn<int>("status");
    // "{other}" is a second server, standing in for a host the service was made to point at.
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("followed");

    // Only the {origin} rows are followed; every other row changes the host, the scheme, or the
    // host's name for the same port.
    QTest::addRow("a token to another port") << "/auth/me" << 302 << "{other}/auth/me" << false;
    QTest::addRow("a password re-posted") << "/auth/login" << 307 << "{other}/auth/login" << false;
    QTest::addRow("a password re-posted for good") << "/auth/login" << 308 << "{other}/auth/login" << false;
    // The host is compared by name: localhost on the service's own port is still refused.
    QTest::addRow("the same port by another name")
        << "/auth/me" << 302 << "http://localhost:{port}/auth/me" << false;
    QTest::addRow("another scheme") << "/auth/me" << 302 << "https://127.0.0.1:{port}/auth/me" << false;
    QTest::addRow("within the service") << "/auth/me" << 302 << "{origin}/auth/me" << true;
    QTest::addRow("a password within the service") << "/auth/login" << 307 << "{origin}/auth/login" << true;
}

void TestSignIn::redirectsStayWithinTheService()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QString, target);
    QFETCH(bool, followed);
    LiveService live;
    localservice::LocalService other;
    other.setCatalogue(localservice::demoCatalogue(QDateTime::currentDateTimeUtc()));
    // start returns the bound port, which is above zero on success.
    QVERIFY(other.start() > 0);
    // {other} becomes the second server's base URL and {port} the first service's port.
    target.replace("{other}", other.baseURL()).replace("{port}", QString::number(live.service.port()));
    live.service.addFault({.path = path, .times = 1, .status = status, .redirect = target});

    // For the login path, a followed redirect completes the sign-in; a refused one leaves the
    // client signed out with the off-origin text.
    if (path == QLatin1String("/auth/login")) {
        const auto error = apiErrorOf(thrownBy(live.api->signIn(demo::email, demo::password)));
        QCOMPARE(live.api->isSignedIn(), followed);
        if (!followed)
            QCOMPARE(error, APIError::rest(transport::offOriginRedirectText));
    } else {
        live.signInAs(demo::userId);
        const auto error = apiErrorOf(thrownBy(live.api->getJSON(QStringLiteral("auth/me"))));
        if (followed)
            QVERIFY(!error);
        else
            QCOMPARE(error, APIError::rest(transport::offOriginRedirectText));
        // The address lookup carries the token too, and goes nowhere else either.
        live.service.addFault({.path = path, .times = 1, .status = status, .redirect = target});
        QVERIFY(run(live.api->loadEmailIfNeeded()).finished);
        // The email is known only when the redirect was followed.
        QCOMPARE(live.api->email().has_value(), followed);
    }
    // Not one request, with a token or a password, reached the other server.
    QCOMPARE(other.requests().size(), 0);
}

void TestSignIn::oversizedAnswersFail()
{
    auto catalogue = localservice::demoCatalogue(QDateTime::currentDateTimeUtc());
    // A 300 KiB title makes the films/demo answer larger than the 64 KiB limit set below.
    catalogue.demoFilm["title"] = QString(300 * 1024, u'x');
    LiveService live(catalogue);
    // A second client with a lower answer limit; live.api keeps its default limit, which the last
    // check shows is above this answer's size.
    OrvaneAPI::Dependencies dependencies = live.sandbox.dependencies(&live.usage);
    dependencies.maxAnswerBytes = 64 * 1024;
    OrvaneAPI api(dependencies);
    api.setGraphqlURL(live.service.apiURL().toString());
    QCOMPARE(apiErrorOf(thrownBy(api.getJSON(QStringLiteral("films/demo")))),
        APIError::rest(transport::oversizedAnswerText));
    // The same answer within the usual limit is read as before.
    QVERIFY(!thrownBy(live.api->getJSON(QStringLiteral("films/demo"))));
}

void TestSignIn::emailLookup()
{
    LiveService live;
    live.signInAs(demo::userId);
    // signInAs leaves the email unknown, so the first lookup has to fetch it.
    QCOMPARE(live.api->email(), std::nullopt);
    QVERIFY(run(live.api->loadEmailIfNeeded()).finished);
    QCOMPARE(live.api->email(), QString(demo::email));
    // Known now: nothing more is asked.
    QVERIFY(run(live.api->loadEmailIfNeeded()).finished);
    // Two lookups produced one /auth/me request.
    QCOMPARE(live.service.requestCount("/auth/me"), 1);
    // The address is saved with the session.
    QTRY_VERIFY(!Keychain::isBusy());
    // The stored session bytes contain the email.
    QVERIFY(storedSession(live.sandbox.keychainService)->contains(demo::email));

    // An answer for a session that has been replaced meanwhile is dropped.
    live.signInAs(demo::userId);
    live.service.addFault({.path = "/auth/me", .times = 1, .latency = std::chrono::milliseconds(300)});
    auto outcome = std::make_shared<Outcome<void>>();
    test::detail::capture(live.api->loadEmailIfNeeded(), outcome);
    live.signInAs(demo::secondUserId);
    QTRY_VERIFY_WITH_TIMEOUT(outcome->finished, 10000);
    // The delayed answer belonged to the replaced session and was dropped, so the second session
    // still has no email.
    QCOMPARE(live.api->email(), std::nullopt);

    // A rejected token reaches the hook.
    live.signInAs(demo::userId, QDateTime::currentDateTimeUtc().addSecs(-60));
    int calls = 0;
    live.api->setOnUnauthorized([&] { ++calls; });
    QVERIFY(run(live.api->loadEmailIfNeeded()).finished);
    QCOMPARE(calls, 1);
    QCOMPARE(live.api->email(), std::nullopt);
}

void TestSignIn::webSignInEndToEnd()
{
    LiveService live;
    // oauthStartURL returns an optional and is dereferenced directly, so this provider must yield
    // an address.
    const QUrl start = *live.api->oauthStartURL(OAuthProvider::google);
    QCOMPARE(start.toString(), live.service.baseURL() + "/auth/google?app=offline-player");

    // This test is the browser: it follows the start address to the redirect the service sends.
    QNetworkAccessManager browser;
    // The opener fetches the address without following redirects and passes the Location header of
    // the answer to handleCallback; returning true reports that the address was opened.
    WebAuthSession session(QStringLiteral("orvane-offline-player"), [&](const QUrl &url) {
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply *reply = browser.get(request);
        // session is the connection's context object, so the slot does not run after the session
        // is destroyed; deleteLater frees the reply.
        QObject::connect(reply, &QNetworkReply::finished, &session, [&session, reply] {
            session.handleCallback(QUrl(QString::fromUtf8(reply->rawHeader("Location"))));
            reply->deleteLater();
        });
        return true;
    });
    // A 20-second limit for the whole round trip from start address to callback.
    const Outcome<QUrl> callback = run(session.start(start), 20000);
    QVERIFY(callback.finished);
    QVERIFY(!callback.error);
    QCOMPARE(callback.value->scheme(), QStringLiteral("orvane-offline-player"));

    // completeOAuthSignIn is called without run, and the client is signed in on the very next
    // line.
    live.api->completeOAuthSignIn(*callback.value);
    QVERIFY(live.api->isSignedIn());
    QCOMPARE(live.api->userId(), QString(demo::userId));
    // Web sign-in, like signInAs, leaves the email to a later lookup.
    QVERIFY(run(live.api->loadEmailIfNeeded()).finished);
    QCOMPARE(live.api->email(), QString(demo::email));

    // The relaunched client restores the email as well, because the lookup saved it with the
    // session.
    auto relaunched = live.makeClient();
    QVERIFY(run(relaunched->restoreSession()).finished);
    QCOMPARE(relaunched->email(), QString(demo::email));
    QCOMPARE(relaunched->accessToken(), live.api->accessToken());
}

// QTEST_GUILESS_MAIN runs these slots under a QCoreApplication, with an event loop but no GUI.
QTEST_GUILESS_MAIN(TestSignIn)
#include "tst_signin.moc"
