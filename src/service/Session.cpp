/*
 * Turns the saved session into compact JSON and back, and reads a token's claims and expiry
 * without checking its signature. toJson writes the optional members only when they are present,
 * and fromJson accepts them absent or null, so a session written by toJson reads back equal to
 * itself. jwtExpiry builds on jwtClaims, which rebuilds standard padded Base64 from the token's
 * middle piece before decoding it as a JSON object.
 */
#include "Session.h"

#include <QJsonDocument>

#include <algorithm>
#include <cmath>

namespace orvane {

namespace {

// These key names are shared by toJson and fromJson; renaming one leaves records saved under the
// old name unread.
const QString accessTokenKey = QStringLiteral("accessToken");
const QString refreshTokenKey = QStringLiteral("refreshToken");
const QString apiURLKey = QStringLiteral("apiURL");
const QString emailKey = QStringLiteral("email");

// A member that may be left out (or null); present with another type spoils the record.
bool readOptional(const QJsonObject &object, const QString &key, std::optional<QString> &out)
{
    const QJsonValue value = object.value(key);
    // An absent or null member counts as success and leaves out untouched, so the caller's
    // optional stays empty.
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

// Standard Base64 with its padding: alphabet characters, then at most two "=" at the very end.
bool isStrictBase64(const QByteArray &text)
{
    // Base64 comes in groups of four characters, so a text of any other length cannot decode.
    if (text.size() % 4 != 0)
        return false;
    qsizetype padding = 0;
    // Only trailing '=' are counted here; an '=' anywhere earlier fails the alphabet test below.
    while (padding < text.size() && text.at(text.size() - 1 - padding) == '=')
        ++padding;
    if (padding > 2)
        return false;
    for (qsizetype i = 0; i < text.size() - padding; ++i) {
        const char c = text.at(i);
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+'
            || c == '/';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

QByteArray Session::toJson() const
{
    QJsonObject object {{accessTokenKey, accessToken}, {apiURLKey, apiURL}};
    if (refreshToken)
        object.insert(refreshTokenKey, *refreshToken);
    if (email)
        object.insert(emailKey, *email);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<Session> Session::fromJson(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue accessToken = object.value(accessTokenKey);
    const QJsonValue apiURL = object.value(apiURLKey);
    if (!accessToken.isString() || !apiURL.isString())
        return std::nullopt;
    Session session;
    session.accessToken = accessToken.toString();
    session.apiURL = apiURL.toString();
    // An optional member of the wrong type rejects the whole record; the member is not silently
    // dropped.
    if (!readOptional(object, refreshTokenKey, session.refreshToken)
        || !readOptional(object, emailKey, session.email))
        return std::nullopt;
    return session;
}

std::optional<QJsonObject> jwtClaims(const QString &token)
{
    const QStringList pieces = token.split(u'.', Qt::SkipEmptyParts);
    if (pieces.size() != 3)
        return std::nullopt;
    QByteArray payload = pieces.at(1).toLatin1();
    // toLatin1 replaces characters it cannot hold, so a round trip that differs means the piece
    // held something outside Latin-1, which Base64 never contains.
    if (QString::fromLatin1(payload) != pieces.at(1))
        return std::nullopt;
    payload.replace('-', '+').replace('_', '/');
    // This pads to a multiple of four. A 10-character piece gets two '=' and an 8-character piece
    // gets none. A 9-character piece gets three, which isStrictBase64 then refuses, because no
    // Base64 text ends that way.
    payload.append(QByteArray((4 - payload.size() % 4) % 4, '='));
    if (!isStrictBase64(payload))
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(payload, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*decoded, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

std::optional<QDateTime> jwtExpiry(const QString &token)
{
    const auto claims = jwtClaims(token);
    if (!claims)
        return std::nullopt;
    const QJsonValue exp = claims->value(QStringLiteral("exp"));
    if (!exp.isDouble() || !std::isfinite(exp.toDouble()))
        return std::nullopt;
    // Past the year 9999 the milliseconds no longer fit: such a token lasts as long as any date
    // can say, rather than wrapping round into "already expired".
    constexpr double latestSeconds = 253402300799.0; // 9999-12-31T23:59:59Z
    // Clamping keeps seconds * 1000 well inside the qint64 range before llround. For example, an
    // exp of 1.5 becomes 1500 ms.
    const double seconds = std::clamp(exp.toDouble(), -latestSeconds, latestSeconds);
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)), Qt::UTC);
}

} // namespace orvane
