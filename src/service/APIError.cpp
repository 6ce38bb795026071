/*
 * Implements the service client's two exception types. Each factory fills only the fields its kind
 * uses and leaves the rest zero or empty. The constructor renders the description once into UTF-8,
 * so what() returns a pointer that lives as long as the error.
 */
#include "APIError.h"

namespace orvane {

APIError::APIError(Kind kind, int status, qint64 retryAfter, QString message)
    : m_kind(kind)
    , m_status(status)
    , m_retryAfter(retryAfter)
    , m_message(std::move(message))
{
    // what() hands out a pointer into m_what, so the text must be stored in the object rather than
    // built per call.
    m_what = errorDescription().toUtf8();
}

APIError APIError::http(int status)
{
    return APIError(Kind::http, status, 0, {});
}

APIError APIError::rest(QString message)
{
    return APIError(Kind::rest, 0, 0, std::move(message));
}

APIError APIError::rateLimited(qint64 retryAfter)
{
    return APIError(Kind::rateLimited, 0, retryAfter, {});
}

APIError APIError::missingData(QString what)
{
    return APIError(Kind::missingData, 0, 0, std::move(what));
}

APIError APIError::invalidURL()
{
    return APIError(Kind::invalidURL, 0, 0, {});
}

APIError APIError::unauthorized()
{
    return APIError(Kind::unauthorized, 0, 0, {});
}

APIError APIError::sessionChanged()
{
    return APIError(Kind::sessionChanged, 0, 0, {});
}

QString APIError::errorDescription() const
{
    switch (m_kind) {
    case Kind::http:
        return QStringLiteral("API returned HTTP ") + QString::number(m_status);
    case Kind::rest:
        return m_message;
    case Kind::rateLimited:
        return QStringLiteral("Too many attempts. Please try again later.");
    case Kind::missingData:
        return QStringLiteral("API response missing ") + m_message;
    case Kind::invalidURL:
        return QStringLiteral("Invalid API URL");
    case Kind::unauthorized:
        return QStringLiteral("Your session has expired. Sign in again to continue.");
    case Kind::sessionChanged:
        return QStringLiteral("You signed in again. Try once more.");
    }
    // A value outside the listed kinds gives an empty description.
    return {};
}

bool APIError::operator==(const APIError &other) const
{
    // m_what is left out because it follows from the compared fields.
    return m_kind == other.m_kind && m_status == other.m_status && m_retryAfter == other.m_retryAfter
        && m_message == other.m_message;
}

// m_what is built from m_description, which is declared before it and so is already set.
NetworkError::NetworkError(QNetworkReply::NetworkError code, QString description)
    : m_code(code)
    , m_description(std::move(description))
    , m_what(m_description.toUtf8())
{
}

} // namespace orvane
