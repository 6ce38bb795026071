#pragma once

#include <QColor>
#include <QDateTime>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace orvane {

// A one-line problem on the sign-in screen: text, a symbol and a tint.
struct SignInProblem
{
    Q_GADGET
    QML_VALUE_TYPE(signInProblem)
    Q_PROPERTY(QString text MEMBER text CONSTANT)
    Q_PROPERTY(QString icon MEMBER icon CONSTANT)
    Q_PROPERTY(QColor tint MEMBER tint CONSTANT)
    Q_PROPERTY(QString glyph READ glyph CONSTANT)
public:
    QString text;
    QString icon;
    QColor tint;

    QString glyph() const;
    bool operator==(const SignInProblem &) const = default;

    static SignInProblem sessionExpired();
    static SignInProblem offline();
    static SignInProblem rejected(const QString &message);
    static SignInProblem error(const QString &description);
    // The countdown banner while sign-in is paused by the service's rate limit.
    static SignInProblem rateLimited(qint64 remainingSeconds);
};

// "45 seconds", "1 minute", "2 minutes" (minutes rounded up past 60 seconds).
QString friendlyWait(qint64 seconds);

// Whole seconds from now until retryAt, rounded up; 0 when past or unset.
qint64 remainingPause(const std::optional<QDateTime> &retryAt, const QDateTime &now);

} // namespace orvane
