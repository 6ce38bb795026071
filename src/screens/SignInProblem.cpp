/*
 * Builds the sign-in screen's problem lines. Each factory pairs a message with a symbol name and a
 * tint, and glyph looks the symbol's character up on demand. The rate-limit line spells its wait
 * with friendlyWait, whose seconds remainingPause derives from a retry time and the current time.
 */
#include "SignInProblem.h"

#include "Symbols.h"

namespace orvane {

QString SignInProblem::glyph() const
{
    return Symbols::glyph(icon);
}

SignInProblem SignInProblem::sessionExpired()
{
    return {QStringLiteral("Your session has expired. Sign in again to continue."),
        QStringLiteral("person.crop.circle.badge.exclamationmark"), Tint::orange};
}

SignInProblem SignInProblem::offline()
{
    return {QStringLiteral("Can't reach Orvane. Check your internet connection and try again."),
        QStringLiteral("wifi.slash"), Tint::orange};
}

SignInProblem SignInProblem::rejected(const QString &message)
{
    return {message, QStringLiteral("lock.fill"), Tint::red};
}

SignInProblem SignInProblem::error(const QString &description)
{
    return {description, QStringLiteral("exclamationmark.triangle.fill"), Tint::red};
}

SignInProblem SignInProblem::rateLimited(qint64 remainingSeconds)
{
    return {QStringLiteral("Too many sign-in attempts. For your security, sign-in is paused. ")
            + QStringLiteral("Try again in ") + friendlyWait(remainingSeconds) + u'.',
        QStringLiteral("hourglass"), Tint::orange};
}

QString friendlyWait(qint64 seconds)
{
    if (seconds >= 60) {
        if (seconds == 60)
            return QStringLiteral("1 minute");
        // Past one minute, minutes round up: 61 seconds gives (61 + 59) / 60 = 2, "2 minutes", and
        // 120 gives 179 / 60 = 2 as well.
        return QString::number((seconds + 59) / 60) + QStringLiteral(" minutes");
    }
    if (seconds == 1)
        return QStringLiteral("1 second");
    return QString::number(seconds) + QStringLiteral(" seconds");
}

qint64 remainingPause(const std::optional<QDateTime> &retryAt, const QDateTime &now)
{
    if (!retryAt)
        return 0;
    const qint64 ms = now.msecsTo(*retryAt);
    if (ms <= 0)
        return 0;
    // Rounds up to whole seconds so the countdown never shows 0 while the pause still runs: 1500
    // ms gives 2499 / 1000 = 2, and 1 ms gives 1.
    return (ms + 999) / 1000;
}

} // namespace orvane
