/*
 * Builds and checks compact HS256 tokens. sign encodes a fixed header and the claims as unpadded
 * base64url JSON, joins them with a dot and appends the base64url HMAC-SHA256 of that signing
 * input. verify needs exactly three dot-separated pieces and an HS256 header. It then recomputes
 * the signature and compares it in constant time, and only then decodes the claims and checks
 * "exp" against the given time.
 */
#include "Jwt.h"

#include <QJsonDocument>
#include <QMessageAuthenticationCode>

namespace orvane::localservice::jwt {

namespace {

constexpr auto base64url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

QByteArray encode(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toBase64(base64url);
}

QByteArray signature(const QByteArray &signingInput, const QByteArray &secret)
{
    return QMessageAuthenticationCode::hash(signingInput, secret, QCryptographicHash::Sha256)
        .toBase64(base64url);
}

// Compares in time independent of where the first difference lies.
bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

std::optional<QJsonObject> decodeObject(const QByteArray &piece)
{
    // AbortOnBase64DecodingErrors makes stray characters fail the decode instead of being skipped,
    // so a damaged piece yields nullopt.
    auto decoded = QByteArray::fromBase64Encoding(piece, base64url | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    QJsonParseError error;
    const auto document = QJsonDocument::fromJson(*decoded, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

} // namespace

QByteArray sign(const QJsonObject &claims, const QByteArray &secret)
{
    const QByteArray input = encode({{"alg", "HS256"}, {"typ", "JWT"}}) + '.' + encode(claims);
    return input + '.' + signature(input, secret);
}

std::optional<QJsonObject> verify(const QByteArray &token, const QByteArray &secret, const QDateTime &now)
{
    const auto pieces = token.split('.');
    if (pieces.size() != 3)
        return std::nullopt;
    const auto header = decodeObject(pieces[0]);
    if (!header || header->value("alg").toString() != QLatin1String("HS256"))
        return std::nullopt;
    // The signature is recomputed over the first two pieces exactly as received, not re-encoded,
    // so any other JSON spelling of the same claims fails.
    if (!sameBytes(signature(pieces[0] + '.' + pieces[1], secret), pieces[2]))
        return std::nullopt;
    auto claims = decodeObject(pieces[1]);
    if (!claims)
        return std::nullopt;
    const auto exp = claims->value("exp");
    // "exp" is in seconds and must be a number when present. For exp 100 and now at 100000 ms,
    // 100000 <= 100000, so a token is already rejected at its expiry second.
    if (!exp.isUndefined() && (!exp.isDouble() || exp.toDouble() * 1000 <= now.toMSecsSinceEpoch()))
        return std::nullopt;
    return claims;
}

} // namespace orvane::localservice::jwt
