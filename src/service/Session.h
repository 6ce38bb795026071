#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace orvane {

// The saved session record: what the credential store holds between launches.
struct Session
{
    QString accessToken;
    std::optional<QString> refreshToken;
    QString apiURL;
    std::optional<QString> email;

    QByteArray toJson() const;
    // Nothing when the bytes are not a JSON object with string "accessToken" and "apiURL" (and,
    // when present, string "refreshToken" and "email"). Unknown keys are ignored.
    static std::optional<Session> fromJson(const QByteArray &json);

    bool operator==(const Session &) const = default;
};

// The claims of a JSON Web Token, read without verifying its signature (the service does that);
// nothing when the token is not three non-empty pieces whose middle one is a JSON object in
// URL-safe Base64.
std::optional<QJsonObject> jwtClaims(const QString &token);
// The "exp" claim when it is a number: seconds since the epoch.
std::optional<QDateTime> jwtExpiry(const QString &token);

} // namespace orvane
