// The client's one road to the service: the REST base, authenticated GETs and how their answers
// become JSON or an error, the rate-limit rule, and the per-viewer cache files.
#include "Transport.h"

#include "CacheFile.h"
#include "OrvaneAPI.h"
#include "ServiceLogging.h"

#include <QCoroNetworkReply>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

#include <cmath>

// The logging category for the warnings and info messages of this service layer.
Q_LOGGING_CATEGORY(lcService, "orvane.service")

namespace orvane {

namespace transport {

// Uses deleteLater rather than delete, because the reply may still be delivering signals when its
// owner lets go of it; a null pointer is ignored.
void DeleteLater::operator()(QNetworkReply *reply) const
{
    if (reply)
        reply->deleteLater();
}

namespace {

// Set on a reply that the guard stopped.
constexpr auto refusedRedirectProperty = "orvaneRefusedRedirect";
// Set on a reply that was stopped for announcing or piling up more than the allowed number of
// bytes.
constexpr auto oversizedProperty = "orvaneOversizedAnswer";

int effectivePort(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    // An absent port takes the scheme's default, so an https URL with no port and one with port
    // 443 both give 443. Any other scheme falls back to -1 on both sides.
    return url.port(scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1);
}

void stop(QNetworkReply *reply, const char *why)
{
    // The reply is marked once per reason, so repeated size signals queue only one abort.
    if (reply->property(why).toBool())
        return;
    reply->setProperty(why, true);
    // Not from inside the reply's own signal: the network code is still in the middle of it.
    QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
}

} // namespace

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && effectivePort(a) == effectivePort(b);
}

void guardReply(QNetworkReply *reply, qint64 maxBytes)
{
    const QUrl origin = reply->request().url();
    // Under UserVerifiedRedirectPolicy a redirect waits until redirectAllowed is emitted. An
    // off-origin target never gets that signal; the reply is aborted instead.
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, origin](const QUrl &target) {
        if (sameOrigin(target, origin))
            Q_EMIT reply->redirectAllowed();
        else
            stop(reply, refusedRedirectProperty);
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, maxBytes] {
        bool known = false;
        // The announced length is checked as soon as the headers arrive, before any body is read.
        // A missing or unparsable length leaves known false.
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (known && announced > maxBytes)
            stop(reply, oversizedProperty);
    });
    // Without a length (chunked), what has piled up unread is what the answer costs so far.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, maxBytes] {
        if (reply->bytesAvailable() > maxBytes)
            stop(reply, oversizedProperty);
    });
}

Answer readAnswer(QNetworkReply *reply)
{
    // The client's own stops are reported first, because the abort they caused would otherwise
    // look like a transport failure.
    if (reply->property(refusedRedirectProperty).toBool()) {
        qCWarning(lcService) << "refused a redirect away from" << reply->request().url().host();
        throw APIError::rest(QString::fromLatin1(offOriginRedirectText));
    }
    if (reply->property(oversizedProperty).toBool()) {
        qCWarning(lcService) << "gave up on an answer larger than the client reads";
        throw APIError::rest(QString::fromLatin1(oversizedAnswerText));
    }
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    // Qt reports HTTP error statuses as content, protocol or server errors; those are answers.
    // Connection, time-out and proxy failures, and a body garbled or cut short, are the transport.
    const bool transportFailed = (error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied
                                     && error != QNetworkReply::ProxyAuthenticationRequiredError)
        || error == QNetworkReply::ProtocolUnknownError || error == QNetworkReply::ProtocolFailure;
    // For example, a 404 arrives with ContentNotFoundError and a status, so it is answered with
    // status 404. A refused connection has no status and throws NetworkError. A proxy asking for
    // authentication with a status also counts as an answer.
    const bool answered = error == QNetworkReply::NoError || (statusAttribute.isValid() && !transportFailed);
    if (!answered)
        throw NetworkError(error, reply->errorString());
    Answer answer;
    // Status 0 marks a reply that finished without HTTP.
    answer.status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
    answer.body = reply->readAll();
    // Retry-After is kept only for HTTP answers, where rateLimited reads it.
    if (statusAttribute.isValid() && reply->hasRawHeader("Retry-After"))
        answer.retryAfterHeader = reply->rawHeader("Retry-After");
    return answer;
}

QUrl appendingPath(const QUrl &base, const QString &path)
{
    // FullyEncoded keeps the existing escapes of the base path, and TolerantMode in setPath takes
    // them as they are.
    QString joined = base.path(QUrl::FullyEncoded);
    if (!joined.endsWith(u'/'))
        joined += u'/';
    QString tail = path;
    // Leading slashes are stripped so that no empty segment appears at the join. A base path of
    // /api and a path of /auth/login give /api/auth/login; with the empty path left by
    // restBaseURL, they give /auth/login.
    while (tail.startsWith(u'/'))
        tail.remove(0, 1);
    QUrl url = base;
    url.setPath(joined + tail, QUrl::TolerantMode);
    return url;
}

QString pathComponent(const QString &value)
{
    // toPercentEncoding escapes every character except the unreserved ones, so an id holding '/'
    // becomes %2F and stays a single component.
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

QJsonObject objectOf(const QByteArray &body)
{
    // Invalid JSON or a top-level array yields an empty object, so callers can look up members
    // without checking first.
    return QJsonDocument::fromJson(body).object();
}

std::optional<QString> serviceMessage(const QJsonObject &json)
{
    const QJsonValue message = json.value(QStringLiteral("message"));
    if (message.isString())
        return message.toString();
    if (!message.isArray())
        return std::nullopt;
    QStringList parts;
    for (const QJsonValue &part : message.toArray()) {
        // A single non-string element rejects the whole list, so a partial message is never shown.
        // For example, ["a", "b"] becomes "a, b".
        if (!part.isString())
            return std::nullopt;
        parts << part.toString();
    }
    return parts.join(QStringLiteral(", "));
}

QJsonValue jsonOrError(const Answer &answer)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(answer.body, &parseError);
    const bool isJSON
        = parseError.error == QJsonParseError::NoError && (document.isObject() || document.isArray());
    // A 200 whose body is not an object or an array falls through to http(200).
    if (answer.status == 200 && isJSON)
        return document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    // A non-200 answer with a service message becomes rest; an array body, or an object without a
    // message, becomes http with the status.
    if (isJSON && document.isObject()) {
        if (const auto message = serviceMessage(document.object()))
            throw APIError::rest(*message);
    }
    throw APIError::http(answer.status);
}

LoginGrant loginGrant(const Answer &answer)
{
    const QJsonObject json = objectOf(answer.body);
    auto stringMember = [](const QJsonObject &object, const QString &key) {
        const QJsonValue value = object.value(key);
        return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
    };
    // 429 is checked first, so a rate-limit body that carries a message is not reported as a plain
    // refusal.
    if (answer.status == 429)
        throw OrvaneAPI::rateLimited(json, answer.retryAfterHeader);
    if (answer.status == 200) {
        const std::optional<QString> token = stringMember(json, QStringLiteral("accessToken"));
        if (!token)
            throw APIError::missingData(QStringLiteral("accessToken"));
        // The refresh token and the user's email are optional; a missing or non-object user gives
        // no email.
        return {*token, stringMember(json, QStringLiteral("refreshToken")),
            stringMember(json.value(QStringLiteral("user")).toObject(), QStringLiteral("email"))};
    }
    if (const auto message = serviceMessage(json))
        throw APIError::rest(*message);
    // An answer that was not HTTP reads here as HTTP 0.
    throw APIError::rest(QStringLiteral("Sign-in failed (HTTP ") + QString::number(answer.status) + u')');
}

} // namespace transport

using namespace transport;

std::optional<QUrl> OrvaneAPI::restBaseURL() const
{
    // StrictMode refuses an address with characters that TolerantMode would quietly repair.
    QUrl url(m_graphqlURL, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return std::nullopt;
    // The REST routes hang from the root, whatever path, query or fragment the GraphQL address
    // had.
    url.setPath(QString());
    url.setQuery(QString());
    url.setFragment(QString());
    if (!url.isValid())
        return std::nullopt;
    return url;
}

QNetworkRequest OrvaneAPI::request(const QUrl &url) const
{
    QNetworkRequest request(url);
    // The transfer timeout fires when no data moves for that long; it does not cap the length of
    // the whole transfer.
    request.setTransferTimeout(requestTimeoutMs);
    // Every redirect is checked by guardReply before it is followed.
    request.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    return request;
}

QNetworkReply *OrvaneAPI::send(const QNetworkRequest &request, const QByteArray *body)
{
    // Every reply is guarded at once, before the event loop can deliver a redirect or metadata for
    // it.
    QNetworkReply *reply = body ? m_network->post(request, *body) : m_network->get(request);
    guardReply(reply, m_maxAnswerBytes);
    return reply;
}

QCoro::Task<QJsonValue> OrvaneAPI::getJSON(QString path, QueryItems query)
{
    const std::optional<QUrl> base = restBaseURL();
    if (!base)
        throw APIError::invalidURL();
    QUrl url = appendingPath(*base, path);
    if (!query.isEmpty()) {
        QUrlQuery items;
        for (const auto &[name, value] : std::as_const(query))
            items.addQueryItem(name, value);
        url.setQuery(items);
    }
    if (!url.isValid())
        throw APIError::invalidURL();

    QNetworkRequest request = this->request(url);
    // The token is captured before the await, so that comparing it afterwards catches a sign-in or
    // sign-out that happened in between.
    const std::optional<QString> token = m_accessToken;
    if (token)
        request.setRawHeader("Authorization", "Bearer " + token->toUtf8());

    QPointer<OrvaneAPI> self(this);
    ReplyPointer reply(send(request));
    co_await reply.get();
    if (!self)
        throw APIError::sessionChanged();
    const Answer answer = readAnswer(reply.get());

    // An answer fetched with another viewer's token must not reach this one.
    if (m_accessToken != token)
        throw APIError::sessionChanged();
    // A 401 first notifies the session, then throws, so callers never see the body of a rejected
    // token.
    if (answer.status == 401) {
        callUnauthorized();
        throw APIError::unauthorized();
    }
    co_return jsonOrError(answer);
}

APIError OrvaneAPI::rateLimited(const QJsonObject &json, const std::optional<QByteArray> &retryAfterHeader)
{
    const QJsonValue body = json.value(QStringLiteral("retryAfter"));
    if (body.isDouble()) {
        // The body's retryAfter wins when it is a whole number that fits in qint64. For example,
        // 30 gives 30, while 2.5 or 1e19 fall through to the header.
        const double seconds = body.toDouble();
        // 2^63: the first double past the 64-bit range.
        if (std::isfinite(seconds) && seconds == std::trunc(seconds) && seconds >= -9223372036854775808.0
            && seconds < 9223372036854775808.0)
            return APIError::rateLimited(qint64(seconds));
    }
    if (retryAfterHeader) {
        const QByteArray &value = *retryAfterHeader;
        // A header made only of digits, with at most one leading sign, is read as seconds: 120
        // gives 120. An HTTP date contains letters and falls through.
        const qsizetype digitsFrom = (value.startsWith('+') || value.startsWith('-')) ? 1 : 0;
        bool digitsOnly = value.size() > digitsFrom;
        for (qsizetype i = digitsFrom; i < value.size() && digitsOnly; ++i)
            digitsOnly = value.at(i) >= '0' && value.at(i) <= '9';
        bool ok = false;
        const qint64 seconds = digitsOnly ? value.toLongLong(&ok) : 0;
        // toLongLong reports failure on overflow, so an over-long run of digits also ends at the
        // 60-second default.
        if (ok)
            return APIError::rateLimited(seconds);
    }
    return APIError::rateLimited(60);
}

QString OrvaneAPI::cacheURL(const QString &name) const
{
    const QString folder = m_bundle.supportFolderPath() + QStringLiteral("/Cache");
    // The folder is created on every call, so callers can read or write the file at once.
    QDir().mkpath(folder);
    return folder + u'/' + name + QStringLiteral(".json");
}

std::optional<QString> OrvaneAPI::viewerCacheName(const QString &baseName) const
{
    const std::optional<QString> id = userId();
    // There is no cache name without both a token and a user id, so a signed-out viewer neither
    // reads nor writes a per-viewer file.
    if (!m_accessToken || !id)
        return std::nullopt;
    // The id comes from a token; escaped, it cannot lead the file out of the cache folder.
    return baseName + u'-' + pathComponent(*id);
}

void OrvaneAPI::cacheRaw(const QList<QJsonObject> &objects, const QString &baseName)
{
    const std::optional<QString> name = viewerCacheName(baseName);
    if (!name)
        return;
    QJsonArray array;
    for (const QJsonObject &object : objects)
        array.append(object);
    cachefile::write(cacheURL(*name), QJsonDocument(array).toJson(QJsonDocument::Compact));
}

QList<QJsonObject> OrvaneAPI::cachedRaw(const QString &baseName) const
{
    const std::optional<QString> name = viewerCacheName(baseName);
    if (!name)
        return {};
    const std::optional<QJsonDocument> document = cachefile::read(cacheURL(*name));
    if (!document || !document->isArray())
        return {};
    QList<QJsonObject> objects;
    for (const QJsonValue &value : document->array()) {
        // A single non-object entry discards the whole cache rather than returning a partial list.
        if (!value.isObject())
            return {};
        objects << value.toObject();
    }
    return objects;
}

} // namespace orvane
