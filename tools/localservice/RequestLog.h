#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <mutex>

namespace orvane::localservice {

// One request as served. Headers are not kept: they carry tokens and write keys.
struct RequestRecord
{
    QString method;
    QString path;
    QString query;
    QString range; // the Range header as received, empty when absent
    int status = 0;
    qint64 bytesSent = 0; // body bytes written to the socket
    QDateTime finished;
};

class RequestLog
{
public:
    void append(RequestRecord record);
    QList<RequestRecord> records() const;
    void clear();

private:
    mutable std::mutex mutex_;
    QList<RequestRecord> records_;
};

// '*' matches any run of characters, '/' included; a pattern without '*' matches as a prefix.
bool pathMatches(const QString &pattern, const QString &path);

} // namespace orvane::localservice
