// The browser-based sign-in without a service: which callbacks it takes, cancelling, replacing.
#include "ServiceTestSupport.h"
#include "WebAuthSession.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace orvane;
using namespace orvane::test;

// Each slot builds its own WebAuthSession with this scheme and an opener lambda whose return says
// whether the browser opened.
class TestWebAuth : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void takesItsOwnCallbackOnce();
    void ignoresUnsolicitedCallbacks();
    void cancelFailsWithCanceledLogin();
    void newerSignInReplacesWaitingOne();
    void browserUnavailable();
};

namespace {

const QString scheme = QStringLiteral("orvane-offline-player");

// Rethrows the stored exception to read its WebAuthError code; a null pointer, or an exception of
// any other type, gives no value, so a comparison against a code fails rather than crashing.
std::optional<WebAuthError::Code> webAuthCode(const std::exception_ptr &error)
{
    try {
        // rethrow_exception requires a non-null pointer, hence the check.
        if (error)
            std::rethrow_exception(error);
    } catch (const WebAuthError &webError) {
        return webError.code();
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace

void TestWebAuth::takesItsOwnCallbackOnce()
{
    QList<QUrl> opened;
    WebAuthSession session(scheme, [&](const QUrl &url) {
        opened << url;
        return true;
    });
    const QUrl start(QStringLiteral("http://127.0.0.1:9/auth/google?app=offline-player"));
    const QUrl callback(QStringLiteral("orvane-offline-player://auth?jwt=a.b.c"));
    // A zero-delay timer fires only once the event loop runs inside run, so the callback arrives
    // while start's sign-in is already waiting.
    QTimer::singleShot(0, &session, [&] { QVERIFY(session.handleCallback(callback)); });
    const Outcome<QUrl> outcome = run(session.start(start), 10000);
    QVERIFY(outcome.finished);
    QCOMPARE(outcome.value, callback);
    // The opener saw exactly one URL, the start address unchanged.
    QCOMPARE(opened, QList<QUrl> {start});
    QVERIFY(!session.isPending());
    // Its one callback has been taken: a replay is ignored.
    QVERIFY(!session.handleCallback(callback));
}

void TestWebAuth::ignoresUnsolicitedCallbacks()
{
    WebAuthSession session(scheme, [](const QUrl &) { return true; });
    // Nothing is waiting: a link from elsewhere does nothing.
    QVERIFY(!session.handleCallback(QUrl(QStringLiteral("orvane-offline-player://auth?jwt=x.y.z"))));

    QTimer::singleShot(0, &session, [&] {
        // A different scheme is not this session's callback: it is refused and the sign-in keeps
        // waiting.
        QVERIFY(!session.handleCallback(QUrl(QStringLiteral("https://evil.example/auth?jwt=x.y.z"))));
        QVERIFY(session.isPending());
        session.handleCallback(QUrl(QStringLiteral("orvane-offline-player://auth?jwt=right")));
    });
    const Outcome<QUrl> outcome
        = run(session.start(QUrl(QStringLiteral("http://127.0.0.1:9/auth/google"))), 10000);
    QCOMPARE(outcome.value, QUrl(QStringLiteral("orvane-offline-player://auth?jwt=right")));
}

void TestWebAuth::cancelFailsWithCanceledLogin()
{
    WebAuthSession session(scheme, [](const QUrl &) { return true; });
    QSignalSpy pending(&session, &WebAuthSession::pendingChanged);
    QTimer::singleShot(0, &session, &WebAuthSession::cancel);
    const Outcome<QUrl> outcome
        = run(session.start(QUrl(QStringLiteral("http://127.0.0.1:9/auth/google"))), 10000);
    QVERIFY(outcome.finished);
    // Cancelling fails the waiting sign-in instead of leaving it unfinished.
    QCOMPARE(webAuthCode(outcome.error), WebAuthError::canceledLogin);
    // Pins the enum's number as well, so renumbering WebAuthError breaks this test.
    QCOMPARE(int(WebAuthError::canceledLogin), 1);
    QVERIFY(!session.isPending());
    // Two changes: pending turned on by start and off by cancel.
    QCOMPARE(pending.count(), 2);
    // A callback arriving after the cancel is not taken.
    QVERIFY(!session.handleCallback(QUrl(QStringLiteral("orvane-offline-player://auth?jwt=late"))));
}

void TestWebAuth::newerSignInReplacesWaitingOne()
{
    WebAuthSession session(scheme, [](const QUrl &) { return true; });
    auto first = std::make_shared<Outcome<QUrl>>();
    // capture does not wait: the first sign-in stays pending while the second one starts.
    test::detail::capture(session.start(QUrl(QStringLiteral("http://127.0.0.1:9/auth/google"))), first);
    QTimer::singleShot(0, &session,
        [&] { session.handleCallback(QUrl(QStringLiteral("orvane-offline-player://auth?jwt=second"))); });
    const Outcome<QUrl> second
        = run(session.start(QUrl(QStringLiteral("http://127.0.0.1:9/auth/facebook"))), 10000);
    // QTRY_VERIFY keeps polling with the event loop, as the first outcome may be delivered after
    // the second run returns.
    QTRY_VERIFY(first->finished);
    QCOMPARE(webAuthCode(first->error), WebAuthError::canceledLogin);
    // The one callback goes to the newer sign-in.
    QCOMPARE(second.value, QUrl(QStringLiteral("orvane-offline-player://auth?jwt=second")));
}

void TestWebAuth::browserUnavailable()
{
    // An opener returning false means no browser could be shown; start then fails and nothing is
    // left waiting.
    WebAuthSession session(scheme, [](const QUrl &) { return false; });
    const Outcome<QUrl> outcome
        = run(session.start(QUrl(QStringLiteral("http://127.0.0.1:9/auth/google"))), 10000);
    QCOMPARE(webAuthCode(outcome.error), WebAuthError::browserUnavailable);
    QVERIFY(!session.isPending());
}

QTEST_GUILESS_MAIN(TestWebAuth)
#include "tst_webauth.moc"
