/*
 * Runs blocking GETs through one cpp-httplib client per origin, kept in m_clients and reused so
 * each origin keeps its keep-alive connection. get picks the client and publishes it as m_active
 * under m_activeMutex so that abort, called from another thread, can stop it. It then sends Range
 * and If-Range, hands the caller an HttpResponseHead built by headOf, and streams the body chunk
 * by chunk to onData. Afterwards errorOf maps the library's error to a TransportError, but a body
 * the caller refused counts as success. Once abort has run, m_aborted stays set, so every later
 * get returns Aborted at once.
 */
#include "HttpConnections.h"

#include "RetryAfter.h"

#include <httplib.h>

namespace orvane::downloads {

namespace {

// Copies only the headers the fetcher acts on. Each field keeps its default when its header is
// absent, but a Content-Length that is not a number becomes 0, not -1, since toLongLong yields 0
// when it fails.
HttpResponseHead headOf(const httplib::Response &response)
{
    HttpResponseHead head;
    head.status = response.status;
    if (response.has_header("Content-Length"))
        head.contentLength
            = QByteArray::fromStdString(response.get_header_value("Content-Length")).toLongLong();
    if (response.has_header("ETag"))
        head.etag = QByteArray::fromStdString(response.get_header_value("ETag"));
    if (response.has_header("Content-Type"))
        head.contentType = QByteArray::fromStdString(response.get_header_value("Content-Type"));
    if (response.has_header("Location"))
        head.location = QByteArray::fromStdString(response.get_header_value("Location"));
    // A Retry-After that parseRetryAfter cannot read leaves -1, the same as no header at all.
    if (response.has_header("Retry-After")) {
        const std::string value = response.get_header_value("Retry-After");
        const std::optional<std::chrono::seconds> wait = parseRetryAfter(QByteArrayView(value));
        head.retryAfterSeconds = wait ? int(wait->count()) : -1;
    }
    if (response.has_header("Content-Range")) {
        // "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*"
        const QByteArray value
            = QByteArray::fromStdString(response.get_header_value("Content-Range")).trimmed();
        if (value.startsWith("bytes ")) {
            const QByteArray spec = value.mid(6);
            const int dash = spec.indexOf('-');
            const int slash = spec.indexOf('/');
            if (dash > 0 && slash > dash) {
                bool ok1 = false, ok2 = false, ok3 = true;
                head.rangeFirst = spec.left(dash).toLongLong(&ok1);
                head.rangeLast = spec.mid(dash + 1, slash - dash - 1).toLongLong(&ok2);
                const QByteArray total = spec.mid(slash + 1);
                head.rangeTotal = total == "*" ? -1 : total.toLongLong(&ok3);
                head.hasContentRange = ok1 && ok2 && ok3 && head.rangeFirst <= head.rangeLast;
            }
        }
    }
    return head;
}

// Every library error not listed here, read and write failures included, becomes ConnectionLost.
TransportError errorOf(httplib::Error error)
{
    switch (error) {
    case httplib::Error::Success:
        return TransportError::None;
    case httplib::Error::Connection:
    case httplib::Error::BindIPAddress:
        return TransportError::CannotConnect;
    case httplib::Error::ConnectionTimeout:
        return TransportError::TimedOut;
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification:
        return TransportError::SecureConnectionFailed;
    case httplib::Error::Canceled:
        return TransportError::Aborted;
    default:
        return TransportError::ConnectionLost;
    }
}

} // namespace

HttpConnections::HttpConnections(Timeouts timeouts)
    : m_timeouts(timeouts)
{
}

HttpConnections::~HttpConnections() = default;

httplib::Client &HttpConnections::clientFor(const QUrl &url)
{
    // The key keeps only scheme, host and port, so every URL on one host and port shares one
    // client and its connection.
    const std::string origin
        = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
              .toString(QUrl::FullyEncoded)
              .toStdString();
    auto it = m_clients.find(origin);
    if (it != m_clients.end())
        return *it->second;
    auto client = std::make_unique<httplib::Client>(origin);
    client->set_keep_alive(true);
    // Redirects are returned to the caller as they are. Decompression and URL encoding are off
    // because Accept-Encoding asks for identity and the path below is already encoded.
    client->set_follow_location(false);
    client->set_decompress(false);
    client->set_url_encode(false);
    client->set_tcp_nodelay(true);
    client->enable_server_certificate_verification(true);
    client->set_connection_timeout(m_timeouts.connect);
    client->set_read_timeout(m_timeouts.read);
    return *m_clients.emplace(origin, std::move(client)).first->second;
}

HttpOutcome HttpConnections::get(const QUrl &url, qint64 rangeFirst, qint64 rangeLast,
    const QByteArray &ifRange, const HeadHandler &onHead, const DataHandler &onData)
{
    httplib::Client &client = clientFor(url);
    {
        // Checking m_aborted and publishing m_active under one lock means an abort either is seen
        // here or finds this client to stop.
        std::lock_guard lock(m_activeMutex);
        if (m_aborted)
            return {TransportError::Aborted, std::nullopt};
        m_active = &client;
    }
    httplib::Headers headers {{"Accept-Encoding", "identity"}, {"User-Agent", "orvane-downloadd/1"}};
    // A negative rangeFirst sends neither Range nor If-Range. For example, first 100 and last 199
    // send "bytes=100-199", and first 100 with last -1 sends "bytes=100-".
    if (rangeFirst >= 0) {
        headers.emplace("Range",
            rangeLast >= 0 ? "bytes=" + std::to_string(rangeFirst) + "-" + std::to_string(rangeLast)
                           : "bytes=" + std::to_string(rangeFirst) + "-");
        if (!ifRange.isEmpty())
            headers.emplace("If-Range", ifRange.toStdString());
    }
    // The request target is the encoded path and query. An empty one, or a bare query such as
    // "?a=1", gets a leading slash: "/" and "/?a=1".
    QByteArray path = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (path.isEmpty() || path.startsWith('?'))
        path.prepend('/');

    HttpOutcome outcome;
    bool wantBody = true;
    // The response handler runs once a final response has arrived. Returning false from it or from
    // onData cancels the transfer, so result then fails with Canceled.
    httplib::Result result = client.Get(
        path.toStdString(), headers,
        [&](const httplib::Response &response) {
            outcome.head = headOf(response);
            wantBody = onHead(*outcome.head);
            return wantBody;
        },
        [&](const char *data, size_t length) { return onData(data, length); });
    {
        // m_active is cleared under the lock so that abort never stops a client this call no
        // longer uses. An abort that came during the transfer marks the outcome Aborted even if
        // the request completed.
        std::lock_guard lock(m_activeMutex);
        m_active = nullptr;
        if (m_aborted)
            outcome.error = TransportError::Aborted;
    }
    // outcome.head stays empty when no response head arrived, for example when the connection
    // failed.
    if (outcome.error == TransportError::None && !result) {
        // Refusing a body cancels the request on purpose: that is no transport failure.
        outcome.error = (!wantBody && result.error() == httplib::Error::Canceled) ? TransportError::None
                                                                                  : errorOf(result.error());
    }
    return outcome;
}

void HttpConnections::abort()
{
    // The flag also covers the time before the next get, which then refuses to start.
    std::lock_guard lock(m_activeMutex);
    m_aborted = true;
    if (m_active)
        m_active->stop();
}

} // namespace orvane::downloads
