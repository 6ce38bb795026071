#pragma once

#include <QByteArray>
#include <QUrl>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace httplib {
class Client;
}

namespace orvane::downloads {

struct HttpResponseHead
{
    int status = 0;
    qint64 contentLength = -1; // -1: not given
    bool hasContentRange = false;
    qint64 rangeFirst = -1;
    qint64 rangeLast = -1;
    qint64 rangeTotal = -1; // -1: "*"
    QByteArray etag;
    QByteArray contentType; // as sent, empty when not given
    int retryAfterSeconds = -1;
    QByteArray location;
};

enum class TransportError { None, CannotConnect, TimedOut, ConnectionLost, SecureConnectionFailed, Aborted };

struct HttpOutcome
{
    TransportError error = TransportError::None;
    std::optional<HttpResponseHead> head;
};

// The keep-alive connections of one worker thread, one per origin.
//
// Why cpp-httplib's blocking client on worker threads and not QNetworkAccessManager: QNAM runs
// at most six HTTP/1.1 requests per host, and the media hosts we fetch from speak HTTP/1.1, so
// several managers (each on its own thread with its own event loop) would be needed to pass
// that cap, with every byte crossing a queued signal. A blocking client per worker gives each
// transfer its own reused connection, streams the body straight into the file in the worker,
// keeps memory flat (one write buffer per worker), and lets the pool grow and shrink the number
// of workers at will. It is already part of our stack (the local service is built on it), it
// verifies TLS certificates against the system store with host-name checks, and it adds no
// package to install.
class HttpConnections
{
public:
    struct Timeouts
    {
        std::chrono::milliseconds connect {10000};
        std::chrono::milliseconds read {20000}; // no byte for this long: the transfer is stalled
    };

    explicit HttpConnections(Timeouts timeouts);
    ~HttpConnections();

    using HeadHandler = std::function<bool(const HttpResponseHead &)>;
    using DataHandler = std::function<bool(const char *data, size_t length)>;

    // GET with an optional Range (first byte, last byte or -1 for open-ended). onHead sees every
    // final response (any status) and returns false to skip its body; onData returns false to
    // stop. Redirects are not followed here: the caller checks where they lead.
    HttpOutcome get(const QUrl &url, qint64 rangeFirst, qint64 rangeLast, const QByteArray &ifRange,
        const HeadHandler &onHead, const DataHandler &onData);

    // From any thread: cuts the transfer in progress, if any.
    void abort();

private:
    httplib::Client &clientFor(const QUrl &url);

    Timeouts m_timeouts;
    std::map<std::string, std::unique_ptr<httplib::Client>> m_clients;
    std::mutex m_activeMutex;
    httplib::Client *m_active = nullptr;
    bool m_aborted = false;
};

} // namespace orvane::downloads
