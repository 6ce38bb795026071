#pragma once

// Shared by the files that make up the service; not part of its public interface.

#include "Collectors.h"
#include "LocalService.h"

#include <QJsonValue>
#include <QTemporaryDir>

#include <httplib.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace orvane::localservice {

struct LocalService::Impl
{
    explicit Impl(Options options);

    Options options;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::atomic<int> port {0};
    std::atomic<bool> stopping {false};
    std::atomic<bool> offline {false}; // between goOffline() and goOnline()
    std::unique_ptr<QTemporaryDir> temporaryData;
    QString dataDir;
    QString mediaDir;

    mutable std::mutex mutex; // guards everything below
    Catalogue catalogue;
    std::map<QString, std::deque<QDateTime>> loginFailures; // by lower-case e-mail

    QList<AnalyticsUpload> analytics;
    QList<ErrorEnvelope> envelopes;
    QList<AppcastRelease> appcastReleases;
    std::optional<QByteArray> appcastDocument; // a feed set as text replaces the generated one

    RequestLog log;
    FaultTable faults;

    QString origin() const;
    void installRoutes();
    void installRestApi();
    void installAdmin();
    void installMediaHost();
    void installCollectors();
    void installCollectorAdmin();

    // Answers. Everything with a body goes through provide(), which applies the body faults of
    // the request and counts what reaches the socket.
    using Fill = std::function<void(qint64 offset, char *out, qint64 length)>;
    void provide(httplib::Response &res, qint64 size, const std::string &contentType, Fill fill);
    void sendBytes(httplib::Response &res, QByteArray body, const std::string &contentType);
    // Logs the current request once, with what it sent.
    void recordExchange(qint64 bytesSent);
    void sendJson(const httplib::Request &req, httplib::Response &res, int status, const QJsonValue &json);
    // A captive portal's or a CDN's answer: "html", "json" or "text", with 200.
    // 200 with a body that never ends (the "endless" fault).
    void sendEndless(const httplib::Request &req, httplib::Response &res);
    void sendPage(const httplib::Request &req, httplib::Response &res, const QString &kind);
    // A server on `port` (0: any free one), listening on its own thread; the bound port or 0.
    int listen(int port);
    void shutDown();
    void sendError(
        const httplib::Request &req, httplib::Response &res, int status, const QJsonValue &message);

    // A body with an ETag, honouring Range and If-Range.
    void serveBody(const httplib::Request &req, httplib::Response &res, qint64 size, const QString &etag,
        const std::string &contentType, Fill fill);
    void serveFile(
        const httplib::Request &req, httplib::Response &res, const QString &root, const QString &relative);
    void serveSynthetic(
        const httplib::Request &req, httplib::Response &res, const QString &assetId, const QString &rest);

    // Host names this server and, for the admin endpoints, the admin token is presented; answers
    // the refusal itself and returns false otherwise.
    bool admits(const httplib::Request &req, httplib::Response &res);

    // The account of the request's bearer token; answers 401 itself and returns nullopt otherwise.
    std::optional<Account> authorize(const httplib::Request &req, httplib::Response &res);
    // Sleeps in small steps so that stop() is never held up; false once stopping.
    bool pause(std::chrono::milliseconds duration) const;
};

// The ETag generation the faults of the current request ask for (0: unchanged).
int exchangeETagGeneration();

// Ranges only make sense for bodies served as they are; error and JSON answers drop them.
// The request object is the server's own, handed to handlers as const.
inline void dropRanges(const httplib::Request &req)
{
    const_cast<httplib::Request &>(req).ranges.clear();
}

inline QString qs(const std::string &text)
{
    return QString::fromStdString(text);
}

} // namespace orvane::localservice
