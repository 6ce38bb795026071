#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QUrl>

#include <memory>
#include <optional>

class QNetworkReply;

namespace orvane::transport {

// What came back for a request, once the transport itself has succeeded.
struct Answer
{
    int status = 0; // 0 when the answer was not HTTP
    QByteArray body;
    std::optional<QByteArray> retryAfterHeader;
};

struct DeleteLater
{
    void operator()(QNetworkReply *reply) const;
};
using ReplyPointer = std::unique_ptr<QNetworkReply, DeleteLater>;

// What the client says when it stops a reply itself.
inline constexpr auto offOriginRedirectText = "The service answered with a redirect to another address";
inline constexpr auto oversizedAnswerText = "The service's answer was too large to read";

// Whether two addresses share scheme, host and port (the default port of the scheme counts).
bool sameOrigin(const QUrl &a, const QUrl &b);

// Watches a reply sent with QNetworkRequest::UserVerifiedRedirectPolicy: a redirect is followed
// only within the origin of the request, so a token or a password never leaves for another host,
// and the reply is abandoned once its answer announces or reaches more than maxBytes.
void guardReply(QNetworkReply *reply, qint64 maxBytes);

// The answer of a finished reply; throws APIError when guardReply stopped it, NetworkError when
// the transport failed (no connection, time-out, cancellation, a body cut short).
Answer readAnswer(QNetworkReply *reply);

// The JSON object or array of an answer that is not a rejected token; throws APIError rest with
// the service's message, or http with the status.
QJsonValue jsonOrError(const Answer &answer);

// What a password sign-in answer grants.
struct LoginGrant
{
    QString accessToken;
    std::optional<QString> refreshToken;
    std::optional<QString> email;
};
// Throws APIError: rateLimited for 429, missingData without a token, rest for any refusal.
LoginGrant loginGrant(const Answer &answer);

// base with path appended under its root; each "/" separates components.
QUrl appendingPath(const QUrl &base, const QString &path);

// One path component: "/", "?", "#" and "%" are escaped so an id cannot change the route.
QString pathComponent(const QString &value);

// The body as a JSON object, or an empty object.
QJsonObject objectOf(const QByteArray &body);

// The service's "message": a string, or a list of strings joined by ", ".
std::optional<QString> serviceMessage(const QJsonObject &json);

} // namespace orvane::transport
