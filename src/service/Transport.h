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

// The answer of a finished reply; throws NetworkError when the transport failed (no connection,
// time-out, cancellation, a body cut short).
Answer readAnswer(QNetworkReply *reply);

// base with path appended under its root; each "/" separates components.
QUrl appendingPath(const QUrl &base, const QString &path);

// One path component: "/", "?", "#" and "%" are escaped so an id cannot change the route.
QString pathComponent(const QString &value);

// The body as a JSON object, or an empty object.
QJsonObject objectOf(const QByteArray &body);

// The service's "message": a string, or a list of strings joined by ", ".
std::optional<QString> serviceMessage(const QJsonObject &json);

} // namespace orvane::transport
