#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QString>

namespace orvane::downloads {

// The most a text from a server or a user (an error description, a title) takes in a message or
// in the task table, in UTF-8 bytes: a hostile playlist must not grow a task past what the other
// side accepts.
inline constexpr qsizetype maxTextBytes = 1024;
// `text` cut to at most maxBytes of UTF-8, on a character boundary.
QString capText(const QString &text, qsizetype maxBytes = maxTextBytes);

// Why a download task ended without a package: an error domain, a code within it and a text a
// person can read. A null error (empty domain) means the task succeeded.
struct DownloadError
{
    QString domain;
    int code = 0;
    QString description;

    bool isNull() const { return domain.isEmpty(); }
    // "domain code: description", the error's full textual description.
    QString text() const;

    QJsonObject toJson() const;
    static DownloadError fromJson(const QJsonObject &object);

    friend bool operator==(const DownloadError &, const DownloadError &) = default;
};

namespace ErrorDomain {
inline constexpr char hls[] = "OrvaneHLSErrorDomain"; // codes: hls::ErrorCode
inline constexpr char http[] = "OrvaneHTTPErrorDomain"; // codes: the HTTP status
inline constexpr char network[] = "OrvaneNetworkErrorDomain"; // codes: NetworkCode
inline constexpr char file[] = "OrvaneFileErrorDomain"; // codes: errno (28: no space left)
inline constexpr char download[] = "OrvaneDownloadErrorDomain"; // codes: DownloadCode
} // namespace ErrorDomain

enum NetworkCode {
    CannotConnect = 1,
    TimedOut = 2,
    ConnectionLost = 3,
    SecureConnectionFailed = 4,
    TooManyRedirects = 5,
    Stalled = 6,
};

enum DownloadCode {
    Cancelled = -999, // the code the app's download manager treats as "cancelled by the viewer"
    VerificationFailed = 1,
    PackageFolderUnusable = 2,
    Interrupted = 3,
    ServiceUnavailable = 4, // the service could not be started or reached
    NotMedia = 5, // an answer that is not what the playlist names (a sign-in page, an error page)
    WindowEnded = 6, // a held download whose deadline passed before it could start
};

} // namespace orvane::downloads

Q_DECLARE_METATYPE(orvane::downloads::DownloadError)
