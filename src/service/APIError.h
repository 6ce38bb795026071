#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QString>

#include <exception>

namespace orvane {

// The service client's own failures: what the service said, or why its answer was not usable.
// Each carries one line of text for the screens.
class APIError : public std::exception
{
public:
    enum class Kind {
        http, // the status code (0 when the answer was not HTTP)
        rest, // the service's message, or one composed by the client
        rateLimited, // seconds to wait
        missingData, // what was missing
        invalidURL,
        unauthorized,
        sessionChanged,
    };

    static APIError http(int status);
    static APIError rest(QString message);
    static APIError rateLimited(qint64 retryAfter);
    static APIError missingData(QString what);
    static APIError invalidURL();
    static APIError unauthorized();
    static APIError sessionChanged();

    Kind kind() const { return m_kind; }
    int status() const { return m_status; }
    qint64 retryAfter() const { return m_retryAfter; }
    // The payload of rest and missingData.
    const QString &message() const { return m_message; }

    QString errorDescription() const;
    const char *what() const noexcept override { return m_what.constData(); }

    bool operator==(const APIError &other) const;

private:
    APIError(Kind kind, int status, qint64 retryAfter, QString message);

    Kind m_kind;
    int m_status = 0;
    qint64 m_retryAfter = 0;
    QString m_message;
    QByteArray m_what;
};

// A failure of the transport itself (no network, time-out, refused connection, cancellation),
// passed on as the network layer reported it. Kept apart from APIError: callers fall back to
// what they have cached on this one.
class NetworkError : public std::exception
{
public:
    NetworkError(QNetworkReply::NetworkError code, QString description);

    QNetworkReply::NetworkError code() const { return m_code; }
    const QString &errorDescription() const { return m_description; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QNetworkReply::NetworkError m_code;
    QString m_description;
    QByteArray m_what;
};

} // namespace orvane
