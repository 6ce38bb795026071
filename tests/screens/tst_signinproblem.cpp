/*
 * Checks the sign-in problem messages a screen shows: how a wait in seconds becomes friendly text,
 * how the time left in a rate-limit pause counts down from a retry moment, and which icon, glyph
 * and tint each kind of problem carries. remainingPause turns an optional retry time and a current
 * time into whole seconds, and rateLimited wraps that count in the paused message, so the
 * countdown test feeds one into the other.
 */
#include "SignInProblem.h"
#include "Symbols.h"

#include <QTest>

using namespace orvane;

class TestSignInProblem : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void friendlyWaitTexts_data();
    void friendlyWaitTexts();
    void countdownOfANinetySecondPause();
    void problemsHaveTheirSymbols();
};

// Below a minute the count is shown in seconds, singular only for 1; from 60 on it is minutes
// rounded up, so 61 and 120 both read 2 minutes and 150 reads 3.
void TestSignInProblem::friendlyWaitTexts_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::addRow("1") << qint64(1) << "1 second";
    QTest::addRow("0") << qint64(0) << "0 seconds";
    QTest::addRow("45") << qint64(45) << "45 seconds";
    QTest::addRow("59") << qint64(59) << "59 seconds";
    QTest::addRow("60") << qint64(60) << "1 minute";
    QTest::addRow("61") << qint64(61) << "2 minutes";
    QTest::addRow("120") << qint64(120) << "2 minutes";
    QTest::addRow("150") << qint64(150) << "3 minutes";
}

void TestSignInProblem::friendlyWaitTexts()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(friendlyWait(seconds), text);
}

// A 90-second pause read at successive moments: 90 left reads 2 minutes, 60 left reads 1 minute,
// and 59 left switches to seconds.
void TestSignInProblem::countdownOfANinetySecondPause()
{
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    const std::optional<QDateTime> retryAt = start.addSecs(90);
    const QString prefix = "Too many sign-in attempts. For your security, sign-in is paused. Try again in ";
    QCOMPARE(remainingPause(retryAt, start), 90);
    QCOMPARE(SignInProblem::rateLimited(remainingPause(retryAt, start)).text, prefix + "2 minutes.");
    QCOMPARE(remainingPause(retryAt, start.addSecs(29)), 61);
    QCOMPARE(
        SignInProblem::rateLimited(remainingPause(retryAt, start.addSecs(30))).text, prefix + "1 minute.");
    QCOMPARE(
        SignInProblem::rateLimited(remainingPause(retryAt, start.addSecs(31))).text, prefix + "59 seconds.");
    // 88.5 s in leaves 1.5 s, shown as 2 seconds, so the time left is rounded up to whole seconds.
    QCOMPARE(SignInProblem::rateLimited(remainingPause(retryAt, start.addMSecs(88'500))).text,
        prefix + "2 seconds.");
    QCOMPARE(
        SignInProblem::rateLimited(remainingPause(retryAt, start.addSecs(89))).text, prefix + "1 second.");
    // At and past the retry moment, or with no retry moment at all, nothing is left.
    QCOMPARE(remainingPause(retryAt, start.addSecs(90)), 0);
    QCOMPARE(remainingPause(retryAt, start.addSecs(200)), 0);
    QCOMPARE(remainingPause(std::nullopt, start), 0);
    QCOMPARE(SignInProblem::rateLimited(5).icon, QStringLiteral("hourglass"));
    QCOMPARE(SignInProblem::rateLimited(5).tint, Tint::orange);
}

void TestSignInProblem::problemsHaveTheirSymbols()
{
    const SignInProblem problems[] = {SignInProblem::sessionExpired(), SignInProblem::offline(),
        SignInProblem::rejected("Invalid credentials"), SignInProblem::error("x"),
        SignInProblem::rateLimited(3)};
    // Each problem's glyph must be non-empty; its icon name is the failure message, so a missing
    // symbol is easy to spot.
    for (const SignInProblem &problem : problems)
        QVERIFY2(!problem.glyph().isEmpty(), qPrintable(problem.icon));
    QCOMPARE(SignInProblem::rejected("Invalid credentials").text, QStringLiteral("Invalid credentials"));
    QCOMPARE(SignInProblem::rejected("x").tint, Tint::red);
    QCOMPARE(SignInProblem::offline().icon, QStringLiteral("wifi.slash"));
    QCOMPARE(Tint::orvanePurple.red(), 131);
    QCOMPARE(Tint::orvanePurple.green(), 79);
    QCOMPARE(Tint::orvanePurple.blue(), 246);
}

QTEST_GUILESS_MAIN(TestSignInProblem)
#include "tst_signinproblem.moc"
