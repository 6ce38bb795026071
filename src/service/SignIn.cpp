// Signing in: with e-mail and password, through the web sign-in, and the later lookup of the
// viewer's address for a session that has none.
#include "OrvaneAPI.h"
#include "ServiceLogging.h"
#include "Session.h"
#include "Transport.h"

#include <QCoroNetworkReply>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

namespace orvane {

using namespace transport;

namespace {

// Gives nothing when the member is absent or is not a string, so a null email is treated like a
// missing one.
std::optional<QString> stringMember(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

} // namespace

QCoro::Task<> OrvaneAPI::signIn(QString email, QString password)
{
    const std::optional<QUrl> base = restBaseURL();
    if (!base)
        throw APIError::invalidURL();
    QNetworkRequest request = this->request(appendingPath(*base, QStringLiteral("auth/login")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const QByteArray body = QJsonDocument(
        QJsonObject {{QStringLiteral("email"), email},
            {QStringLiteral("password"),
                password}}).toJson(QJsonDocument::Compact);

    // Guards the await: if the API object is destroyed while the reply is pending, the code after
    // the await must not touch its members.
    QPointer<OrvaneAPI> self(this);
    // Never re-posted to another origin: the guard stops a redirect that leaves this one.
    ReplyPointer reply(send(request, &body));
    co_await reply.get();
    if (!self)
        throw APIError::sessionChanged();
    // loginGrant throws for a refusal or a rate limit, so nothing below runs and the previous
    // session stays as it was.
    const LoginGrant grant = loginGrant(readAnswer(reply.get()));
    ++m_sessionGeneration;
    setEmail(grant.email);
    setAccessToken(grant.accessToken);
    m_refreshToken = grant.refreshToken;
    // jwtExpiry gives nothing for a token without a numeric exp, and that empty value is what is
    // stored as the expiry.
    setSessionExpiry(jwtExpiry(grant.accessToken));
    setSignedIn(true);
    // The session is persisted last, once the email, tokens, expiry and signed-in state all
    // describe the new grant.
    persistSession();
}

std::optional<QUrl> OrvaneAPI::oauthStartURL(OAuthProvider provider) const
{
    const std::optional<QUrl> base = restBaseURL();
    if (!base)
        return std::nullopt;
    QUrl url = appendingPath(*base, QStringLiteral("auth/") + pathName(provider));
    // The CDN in front of the API does not pass the web sign-in through; it goes to the API itself.
    const QString cdnHost = Bundle().apiURL().host();
    // When the bundle's API address has no host, the URL keeps the host of the REST base.
    if (!cdnHost.isEmpty() && url.host() == cdnHost)
        url.setHost(QStringLiteral(ORVANE_DIRECT_API_HOST));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("app"), QStringLiteral("offline-player"));
    url.setQuery(query);
    // Changing the host or adding the query can leave the URL invalid; in that case the caller
    // gets nothing rather than a broken address.
    if (!url.isValid())
        return std::nullopt;
    return url;
}

void OrvaneAPI::completeOAuthSignIn(const QUrl &callback)
{
    std::optional<QString> token;
    const auto items = QUrlQuery(callback).queryItems(QUrl::FullyDecoded);
    // Only the first jwt item counts; any later duplicates are ignored.
    for (const auto &[name, value] : items) {
        if (name == QLatin1String("jwt")) {
            token = value;
            break;
        }
    }
    if (!token || token->isEmpty())
        throw APIError::missingData(QStringLiteral("sign-in token"));
    ++m_sessionGeneration;
    // The web sign-in hands back only a token, so the email and refresh token of any earlier
    // session are cleared; loadEmailIfNeeded can fill the email in later.
    setEmail(std::nullopt);
    setAccessToken(*token);
    m_refreshToken.reset();
    setSessionExpiry(jwtExpiry(*token));
    setSignedIn(true);
    persistSession();
}

QCoro::Task<> OrvaneAPI::loadEmailIfNeeded()
{
    const std::optional<QUrl> base = restBaseURL();
    // There is nothing to do when the address is already known, or when no token or base exists to
    // ask with.
    if (m_email || !m_accessToken || !base)
        co_return;
    // The token is copied so that the answer can be checked against the token that is current when
    // it arrives.
    const QString token = *m_accessToken;
    QNetworkRequest request = this->request(appendingPath(*base, QStringLiteral("auth/me")));
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());

    QPointer<OrvaneAPI> self(this);
    ReplyPointer reply(send(request));
    co_await reply.get();
    if (!self)
        co_return;
    Answer answer;
    // Network and service failures are logged and swallowed, so this task finishes without
    // throwing.
    try {
        answer = readAnswer(reply.get());
    } catch (const NetworkError &error) {
        qCInfo(lcService) << "Could not look up the viewer's address:" << error.errorDescription();
        co_return;
    } catch (const APIError &error) {
        qCInfo(lcService) << "Could not look up the viewer's address:" << error.errorDescription();
        co_return;
    }
    // The address belongs to the session that asked for it, not to one signed in since.
    if (m_accessToken != token)
        co_return;
    // Only a 200 with a string email fills in the address. A 401 ends the session through
    // callUnauthorized. Any other status changes nothing.
    if (answer.status == 200) {
        if (const auto email = stringMember(objectOf(answer.body), QStringLiteral("email"))) {
            setEmail(*email);
            persistSession();
        }
    } else if (answer.status == 401) {
        callUnauthorized();
    }
}

} // namespace orvane
