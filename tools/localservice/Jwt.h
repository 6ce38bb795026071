#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>

#include <optional>

namespace orvane::localservice::jwt {

// A compact JSON Web Token signed with HMAC-SHA256.
QByteArray sign(const QJsonObject &claims, const QByteArray &secret);

// The claims of a token whose signature checks out and whose "exp" (when present) lies after
// `now`; nullopt otherwise.
std::optional<QJsonObject> verify(const QByteArray &token, const QByteArray &secret, const QDateTime &now);

} // namespace orvane::localservice::jwt
