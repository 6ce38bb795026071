#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <chrono>
#include <mutex>
#include <optional>

namespace orvane::localservice {

// A fault applied to requests whose path matches `path` (see pathMatches). Several faults may
// match one request; each of their effects applies.
struct Fault
{
    QString path;
    // How many matching requests the fault applies to; -1 for all of them.
    int times = -1;
    std::chrono::milliseconds latency {0};
    // Answer with this status (and a JSON "message") instead of serving the request.
    int status = 0;
    int retryAfter = -1; // seconds, sent as "Retry-After" (and "retryAfter") with `status`
    // Close the connection after this many body bytes.
    qint64 dropAfterBytes = -1;
    // Announce the full Content-Length, send all but this many bytes, then close.
    qint64 shortBodyBytes = -1;
    // Answer a Range request with the whole body and 200.
    bool ignoreRange = false;
    // Send the body at no more than this many bytes per second.
    qint64 bytesPerSecond = 0;
    // Media answer with a different ETag, as if the file had been replaced.
    bool changeETag = false;
    // Answer with a redirect to this address ("{origin}" is this server's), with `status` when
    // that is a 3xx, else 302.
    QString redirect;
    // Answer 200 with a small page instead, as a captive portal or a CDN's error handler does:
    // "html" (text/html), "json" (application/json) or "text" (text/plain).
    QString page;
    // Answer 200 with a body that never ends (chunked, no length), shaped by the path: playlist
    // lines for ".m3u8", a PNG signature then filler for ".png", MPEG-TS packets otherwise.
    bool endless = false;

    QJsonObject toJson() const;
    // Accepts what toJson writes; nullopt and a reason for anything else.
    static std::optional<Fault> fromJson(const QJsonObject &json, QString *error);
    // The command-line form: PATH:key=value,key=value (keys as in the JSON, e.g.
    // "/media/*:latency=200,status=503,times=2,retryAfter=5").
    static std::optional<Fault> fromSpec(const QString &spec, QString *error);
};

// The effects of all faults that matched one request, merged.
struct FaultEffects
{
    std::chrono::milliseconds latency {0};
    int status = 0;
    int retryAfter = -1;
    qint64 dropAfterBytes = -1;
    qint64 shortBodyBytes = -1;
    bool ignoreRange = false;
    qint64 bytesPerSecond = 0;
    int etagGeneration = 0;
    QString redirect;
    QString page;
    bool endless = false;
};

class FaultTable
{
public:
    void add(Fault fault);
    void clear();
    QList<Fault> list() const;
    // Consumes one use of every matching fault.
    FaultEffects take(const QString &path);

private:
    struct Entry
    {
        Fault fault;
        int generation = 0;
    };
    mutable std::mutex mutex_;
    QList<Entry> entries_;
    int nextGeneration_ = 1;
};

} // namespace orvane::localservice
