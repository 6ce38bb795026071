/*
 * Helpers shared by the service tests: unsigned tokens built like the service's, a per-test
 * sandbox for stored data and the session keychain item, and checks that unwrap a stored exception
 * into the API's error types. A token is JSON claims between a fixed header and a placeholder
 * signature, each part base64url-encoded and joined by dots.
 */
#pragma once

#include "OrvaneAPI.h"
#include "TaskWait.h"
#include "Usage.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUuid>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace orvane::test {

inline QByteArray base64url(const QByteArray &bytes)
{
    // URL-safe alphabet without '=' padding, as token segments use.
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// A token shaped like the service's: header, claims, and a signature nobody here checks.
inline QString makeToken(const QJsonObject &claims)
{
    const QByteArray header = base64url(R"({"alg":"HS256","typ":"JWT"})");
    const QByteArray payload = base64url(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    return QString::fromLatin1(header + '.' + payload + '.' + base64url("signature"));
}

inline QString tokenFor(const QString &userId, const QDateTime &expiry)
{
    // Expiry goes in as seconds since the epoch, stored as a JSON number.
    return makeToken({{"userId", userId}, {"exp", double(expiry.toSecsSinceEpoch())}});
}

// A fresh support folder and a keychain item of this test's own, so test programs running side by
// side never share state.
struct Sandbox
{
    QTemporaryDir dataHome;
    QString keychainService = QStringLiteral("org.orvane.test.")
        + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".session");

    // Setting XDG_DATA_HOME is process-wide, so everything built after this sandbox stores its
    // data under the temporary folder, which is removed with the sandbox.
    Sandbox() { qputenv("XDG_DATA_HOME", dataHome.path().toLocal8Bit()); }

    OrvaneAPI::Dependencies dependencies(UsageReporter *usage, const QJsonObject &info = {}) const
    {
        OrvaneAPI::Dependencies deps;
        deps.bundle = Bundle(info);
        deps.keychainService = keychainService;
        deps.usage = usage;
        return deps;
    }
};

inline std::optional<APIError> apiErrorOf(const std::exception_ptr &error)
{
    if (!error)
        return std::nullopt;
    // Rethrowing is the only way to inspect what an exception_ptr holds; any other exception type
    // is swallowed and counted as no API error.
    try {
        std::rethrow_exception(error);
    } catch (const APIError &apiError) {
        return apiError;
    } catch (...) {
    }
    return std::nullopt;
}

inline bool isNetworkError(const std::exception_ptr &error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const NetworkError &) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace orvane::test
