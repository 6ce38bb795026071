#include "LocalService.h"

#include "Jwt.h"
#include "ServiceImpl.h"
#include "Synthetic.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <algorithm>

namespace orvane::localservice {

namespace {

// What one request has done so far. A request is served start to end on one pool thread, so
// the pre-routing step, the body provider and the logger meet here.
struct Exchange
{
    // Both pointers are valid only while the current request is being served; the pre-routing step
    // and the logger set them.
    const httplib::Request *request = nullptr;
    const httplib::Response *response = nullptr;
    bool admin = false;
    // The provider may log a complete answer before its last bytes leave, and the logger runs
    // afterwards; this flag keeps the entry single.
    bool logged = false;
    FaultEffects effects;
    qint64 bytesSent = 0;
};
// Reset to {} at the start of pre-routing and again after logging, so a pool thread never carries
// one request's state into the next.
thread_local Exchange exchange;

// Caps each write of a fixed-size body and sets the size of each endless chunk.
constexpr qint64 chunkSize = 64 * 1024;

// Everything after the first '?', for example "b=1" from "/a?b=1"; empty when there is none.
QString queryOf(const std::string &target)
{
    const auto mark = target.find('?');
    return mark == std::string::npos ? QString() : qs(target.substr(mark + 1));
}

// Unlisted codes come out as, for example, "HTTP 418".
QString statusText(int status)
{
    switch (status) {
    case 400:
        return QStringLiteral("Bad Request");
    case 401:
        return QStringLiteral("Unauthorized");
    case 403:
        return QStringLiteral("Forbidden");
    case 404:
        return QStringLiteral("Not Found");
    case 405:
        return QStringLiteral("Method Not Allowed");
    case 413:
        return QStringLiteral("Payload Too Large");
    case 416:
        return QStringLiteral("Range Not Satisfiable");
    case 421:
        return QStringLiteral("Misdirected Request");
    case 429:
        return QStringLiteral("Too Many Requests");
    case 500:
        return QStringLiteral("Internal Server Error");
    case 502:
        return QStringLiteral("Bad Gateway");
    case 503:
        return QStringLiteral("Service Unavailable");
    case 504:
        return QStringLiteral("Gateway Timeout");
    default:
        return QStringLiteral("HTTP %1").arg(status);
    }
}

} // namespace

namespace {

// 32 bytes from the system generator, hex-encoded to 64 printable characters so the value fits in
// a header.
QByteArray randomSecret()
{
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(bytes.begin(), bytes.end());
    return bytes.toHex();
}

} // namespace

LocalService::Impl::Impl(Options options)
    : options(std::move(options))
{
    // An empty option gets a fresh random value, so tokens and admin access still need a secret
    // chosen at construction.
    if (this->options.jwtSecret.isEmpty())
        this->options.jwtSecret = randomSecret();
    if (this->options.adminToken.isEmpty())
        this->options.adminToken = randomSecret();
}

bool LocalService::Impl::admits(const httplib::Request &req, httplib::Response &res)
{
    // A page on another site may point a browser at 127.0.0.1, or at a name of its own that
    // resolves here: only a request that names this very address is served.
    const std::string expectedHost = "127.0.0.1:" + std::to_string(port.load());
    // The Host must match exactly: "localhost:PORT", or a Host without the port, gets 421.
    if (req.get_header_value("Host") != expectedHost) {
        sendError(req, res, 421, QStringLiteral("This server answers only to %1").arg(qs(expectedHost)));
        return false;
    }
    // Non-admin requests need only the Host check.
    if (!exchange.admin)
        return true;
    // A header no cross-site form or simple request can carry, with a value no other user knows.
    const std::string expected = "Bearer " + options.adminToken.toStdString();
    if (req.get_header_value("Authorization") != expected) {
        sendError(req, res, 401, QStringLiteral("The admin endpoints need the admin token"));
        return false;
    }
    return true;
}

// Lets handlers on the same thread read the ETag generation chosen for the current request; it is
// 0 when no fault set one.
int exchangeETagGeneration()
{
    return exchange.effects.etagGeneration;
}

QString LocalService::Impl::origin() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port.load());
}

// Sleeps in slices of at most 20 ms, checking stopping between them, so a shutdown need not wait
// out a long delay. Returns true once the whole duration has passed and false as soon as stopping
// is set. A zero or negative duration returns true at once unless stopping is already set.
bool LocalService::Impl::pause(std::chrono::milliseconds duration) const
{
    const auto until = std::chrono::steady_clock::now() + duration;
    while (!stopping) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return true;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
    }
    return false;
}

// Serves `size` bytes through a content provider, and fill writes the bytes at a given offset. A
// size of zero or less sends an empty body instead.
void LocalService::Impl::provide(
    httplib::Response &res, qint64 size, const std::string &contentType, Fill fill)
{
    if (size <= 0) {
        res.set_content(std::string(), contentType);
        return;
    }
    struct State
    {
        bool started = false;
        qint64 total = 0; // what this answer should carry: the body, or the ranges asked
        qint64 limit = 0; // what it will carry
        qint64 written = 0;
        std::chrono::steady_clock::time_point began;
        std::vector<char> buffer;
    };
    // Kept in a shared_ptr so the counters live on across the provider's repeated calls.
    auto state = std::make_shared<State>();
    // Copied here so the provider keeps this request's effects for as long as it runs.
    const auto effects = exchange.effects;
    res.set_content_provider(size_t(size), contentType,
        [this, state, effects, fill, size](size_t offset, size_t length, httplib::DataSink &sink) {
            if (!state->started) {
                state->started = true;
                state->began = std::chrono::steady_clock::now();
                state->total = size;
                // With Range requests the answer carries only the ranges asked for: ranges 0-99
                // and 200-299 give a total of 200.
                if (exchange.request && !exchange.request->ranges.empty()) {
                    state->total = 0;
                    for (const auto &[first, last] : exchange.request->ranges)
                        state->total += qint64(last - first + 1);
                }
                // For a total of 1000, shortBodyBytes 100 lowers the limit to 900, and
                // dropAfterBytes 500 then lowers it to 500.
                state->limit = state->total;
                if (effects.shortBodyBytes >= 0)
                    state->limit = std::max<qint64>(0, state->limit - effects.shortBodyBytes);
                if (effects.dropAfterBytes >= 0)
                    state->limit = std::min(state->limit, effects.dropAfterBytes);
            }
            // Returning false ends the answer while the announced length is still larger, so the
            // client sees a cut-off body.
            if (stopping || state->written >= state->limit)
                return false; // closes the connection mid-body
            // Each write is bounded by what the library asks for, by 64 KiB and by what is left
            // under the limit.
            auto count = std::min({qint64(length), chunkSize, state->limit - state->written});
            // Throttled writes are a twentieth of the rate: 10000 B/s gives 500-byte writes, and
            // never fewer than 1 byte.
            if (effects.bytesPerSecond > 0)
                count = std::min(count, std::max<qint64>(1, effects.bytesPerSecond / 20));
            state->buffer.resize(size_t(count));
            fill(qint64(offset), state->buffer.data(), count);
            // Log a complete answer before its last bytes leave, so that a client that has the
            // whole answer always finds it in the log.
            if (state->written + count == state->total)
                recordExchange(state->total);
            if (!sink.write(state->buffer.data(), size_t(count)))
                return false;
            state->written += count;
            exchange.bytesSent += count;
            if (effects.bytesPerSecond > 0) {
                // The due time is written * 1e6 / rate microseconds after the first call. After
                // 500 bytes at 10000 B/s that is 50 ms; pause returns at once if that time has
                // already passed.
                const auto due = state->began
                    + std::chrono::microseconds(state->written * 1'000'000 / effects.bytesPerSecond);
                if (!pause(
                        std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now())))
                    return false;
            }
            return true;
        });
}

// Skips admin requests, requests already recorded and calls made outside a request. Otherwise it
// appends method, path, query, Range header, status, bytes and finish time.
void LocalService::Impl::recordExchange(qint64 bytesSent)
{
    if (exchange.admin || exchange.logged || !exchange.request || !exchange.response)
        return;
    const auto &req = *exchange.request;
    log.append({qs(req.method), qs(req.path), queryOf(req.target), qs(req.get_header_value("Range")),
        exchange.response->status, bytesSent, QDateTime::currentDateTimeUtc()});
    exchange.logged = true;
}

void LocalService::Impl::sendBytes(httplib::Response &res, QByteArray body, const std::string &contentType)
{
    // The body is moved into a shared pointer so the provider can copy out whatever slice the
    // library asks for.
    auto shared = std::make_shared<const QByteArray>(std::move(body));
    provide(res, shared->size(), contentType, [shared](qint64 offset, char *out, qint64 length) {
        std::copy_n(shared->constData() + offset, length, out);
    });
}

void LocalService::Impl::sendJson(
    const httplib::Request &req, httplib::Response &res, int status, const QJsonValue &json)
{
    // Ranges are dropped so a JSON answer always goes out whole. A value that is not an array is
    // written as an object, empty if it was neither.
    dropRanges(req);
    res.status = status;
    auto body = json.isArray() ? QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact)
                               : QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact);
    body.replace(originPlaceholder, origin().toUtf8());
    sendBytes(res, std::move(body), "application/json; charset=utf-8");
}

// Any kind other than "json" or "text" gets the HTML page.
void LocalService::Impl::sendPage(const httplib::Request &req, httplib::Response &res, const QString &kind)
{
    dropRanges(req);
    res.status = 200;
    if (kind == QLatin1String("json"))
        sendBytes(res, R"({"error":"upstream unavailable","code":"E_ORIGIN"})", "application/json");
    else if (kind == QLatin1String("text"))
        sendBytes(res, "Please sign in to use this network.\n", "text/plain; charset=utf-8");
    else
        sendBytes(res,
            "<!DOCTYPE html>\n<html><head><title>Welcome</title></head><body><h1>Hotel guest network</h1>"
            "<p>Accept the terms to go on.</p><form "
            "method=\"post\"><button>Accept</button></form></body></html>\n",
            "text/html; charset=utf-8");
}

// Sends a chunked 200 with no length, shaped by the path suffix; it ends only when stopping is set
// or a write fails.
void LocalService::Impl::sendEndless(const httplib::Request &req, httplib::Response &res)
{
    dropRanges(req);
    res.status = 200;
    const std::string &path = req.path;
    auto endsWith = [&](const std::string &suffix) {
        return path.size() >= suffix.size()
            && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    enum class Shape { Playlist, Image, Media };
    const Shape shape = endsWith(".m3u8") ? Shape::Playlist : endsWith(".png") ? Shape::Image : Shape::Media;
    const char *type = shape == Shape::Playlist ? "application/vnd.apple.mpegurl"
        : shape == Shape::Image                 ? "image/png"
                                                : "video/mp2t";
    res.set_chunked_content_provider(
        type, [this, shape, sent = qint64(0)](size_t, httplib::DataSink &sink) mutable {
            std::string chunk;
            // Only the first chunk carries the playlist header or the PNG signature; media starts
            // with no prefix.
            if (sent == 0)
                chunk = shape == Shape::Playlist
                    ? "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-PLAYLIST-TYPE:VOD\n"
                    : shape == Shape::Image ? std::string("\x89PNG\r\n\x1a\n", 8)
                                            : std::string();
            if (shape == Shape::Playlist) {
                // Segment names are numbered by byte offset. Lines are appended until the chunk
                // reaches 64 KiB, so it may run slightly past that.
                while (chunk.size() < size_t(chunkSize))
                    chunk += "#EXTINF:6.000,\nseg" + std::to_string(sent + qint64(chunk.size())) + ".ts\n";
            } else {
                const size_t start = chunk.size();
                chunk.resize(size_t(chunkSize));
                // The space after any prefix is filled by synthetic::fill, starting at the stream
                // offset already sent.
                synthetic::fill(0, sent, chunk.data() + start, qint64(chunk.size() - start));
            }
            if (stopping || !sink.write(chunk.data(), chunk.size()))
                return false;
            sent += qint64(chunk.size());
            // These bytes reach the log only through the logger, which adds up exchange.bytesSent.
            exchange.bytesSent += qint64(chunk.size());
            return true;
        });
}

void LocalService::Impl::sendError(
    const httplib::Request &req, httplib::Response &res, int status, const QJsonValue &message)
{
    sendJson(req, res, status,
        QJsonObject {{"statusCode", status}, {"message", message}, {"error", statusText(status)}});
}

// Takes the token after a case-insensitive "Bearer ", verifies it with jwtSecret at the current
// time, then looks up its userId in the catalogue under the mutex. Any failure has already written
// a 401 when nullopt is returned.
std::optional<Account> LocalService::Impl::authorize(const httplib::Request &req, httplib::Response &res)
{
    const auto header = qs(req.get_header_value("Authorization"));
    static const QString scheme = QStringLiteral("Bearer ");
    if (header.startsWith(scheme, Qt::CaseInsensitive)) {
        const auto claims = jwt::verify(
            header.mid(scheme.size()).trimmed().toUtf8(), options.jwtSecret, QDateTime::currentDateTimeUtc());
        if (claims) {
            std::lock_guard lock(mutex);
            if (const auto *account = catalogue.accountById(claims->value("userId").toString()))
                return *account;
        }
    }
    sendError(req, res, 401, QStringLiteral("Unauthorized"));
    return std::nullopt;
}

void LocalService::Impl::installRoutes()
{
    auto &svr = *server;
    // Enough workers for a download client that opens many connections at once.
    svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Idle connections close after a second, so stop() is quick; a busy one serves many requests,
    // as a real media host's does (the library's default closes it after five).
    svr.set_keep_alive_timeout(1);
    svr.set_keep_alive_max_count(1000);
    svr.set_payload_max_length(16 * 1024 * 1024);

    // Order matters. The Exchange is reset and admission checked first, and admin paths skip
    // faults. Latency is waited before any answer. After that a redirect wins over a page, a page
    // over an endless body, and that over an injected status.
    svr.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        exchange = {};
        exchange.request = &req;
        exchange.response = &res;
        exchange.admin = req.path.rfind("/_admin", 0) == 0;
        if (!admits(req, res))
            return httplib::Server::HandlerResponse::Handled;
        if (exchange.admin)
            return httplib::Server::HandlerResponse::Unhandled;
        // Every matching fault loses one use here, even one whose only effect is latency.
        exchange.effects = faults.take(qs(req.path));
        const auto &effects = exchange.effects;
        if (effects.latency.count() > 0)
            pause(effects.latency);
        // Later handlers then see no Range and answer the whole body with 200.
        if (effects.ignoreRange)
            dropRanges(req);
        if (!effects.redirect.isEmpty()) {
            // A fault with redirect and status 503 answers 302, since 503 is not a 3xx.
            res.status = effects.status >= 300 && effects.status < 400 ? effects.status : 302;
            QString location = effects.redirect;
            location.replace(QString::fromLatin1(originPlaceholder), origin());
            res.set_header("Location", location.toStdString());
            sendBytes(res, QByteArray(), "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!effects.page.isEmpty()) {
            sendPage(req, res, effects.page);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (effects.endless) {
            sendEndless(req, res);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (effects.status > 0) {
            QJsonObject body {{"statusCode", effects.status},
                {"message", QStringLiteral("Injected fault: HTTP %1").arg(effects.status)}};
            if (effects.retryAfter >= 0) {
                res.set_header("Retry-After", std::to_string(effects.retryAfter));
                body["retryAfter"] = effects.retryAfter;
            }
            sendJson(req, res, effects.status, body);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Fills in a JSON body only when the handler left none; an unrouted GET /x gets 404 with
    // "Cannot GET /x".
    svr.set_error_handler(
        httplib::Server::HandlerWithResponse([this](const httplib::Request &req, httplib::Response &res) {
            if (!res.body.empty() || res.content_provider_)
                return httplib::Server::HandlerResponse::Unhandled;
            const auto message = res.status == 404
                ? QStringLiteral("Cannot %1 %2").arg(qs(req.method), qs(req.path))
                : statusText(res.status);
            sendError(req, res, res.status, message);
            return httplib::Server::HandlerResponse::Handled;
        }));

    svr.set_exception_handler(
        [this](const httplib::Request &req, httplib::Response &res, std::exception_ptr) {
            sendError(req, res, 500, QStringLiteral("Internal server error"));
        });

    svr.set_logger([this](const httplib::Request &req, const httplib::Response &res) {
        // Answers cut short, empty or never routed are logged here, after the fact.
        exchange.request = &req;
        exchange.response = &res;
        qint64 sent = exchange.bytesSent;
        // A body held in res.body counts as sent unless the method is HEAD; provider bytes are
        // already in bytesSent.
        if (!res.content_provider_ && req.method != "HEAD")
            sent += qint64(res.body.size());
        recordExchange(sent);
        // Cleared so the next request on this pool thread starts with no leftover state.
        exchange = {};
    });

    installRestApi();
    installMediaHost();
    installCollectors();
    installAdmin();
    installCollectorAdmin();
}

// The /_admin routes pass only the Host and admin token checks; they take no faults and are never
// logged.
void LocalService::Impl::installAdmin()
{
    auto &svr = *server;
    svr.Get("/_admin/requests", [this](const httplib::Request &req, httplib::Response &res) {
        QJsonArray list;
        for (const auto &record : log.records()) {
            list.append(QJsonObject {{"method", record.method}, {"path", record.path},
                {"query", record.query}, {"range", record.range}, {"status", record.status},
                {"bytesSent", record.bytesSent}, {"finished", record.finished.toString(Qt::ISODateWithMs)}});
        }
        sendJson(req, res, 200, list);
    });
    svr.Delete("/_admin/requests", [this](const httplib::Request &req, httplib::Response &res) {
        log.clear();
        sendJson(req, res, 200, QJsonObject {{"cleared", true}});
    });
    svr.Get("/_admin/faults", [this](const httplib::Request &req, httplib::Response &res) {
        QJsonArray list;
        for (const auto &fault : faults.list())
            list.append(fault.toJson());
        sendJson(req, res, 200, list);
    });
    svr.Post("/_admin/faults", [this](const httplib::Request &req, httplib::Response &res) {
        QJsonParseError parseError;
        // An object gives one fault and an array gives one per element. Invalid JSON, or an empty
        // array, is a 400.
        const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &parseError);
        QList<QJsonObject> objects;
        if (document.isObject())
            objects.append(document.object());
        for (const auto &value : document.array())
            objects.append(value.toObject());
        if (parseError.error != QJsonParseError::NoError || objects.isEmpty()) {
            sendError(req, res, 400, QStringLiteral("Expected a fault object or a list of them"));
            return;
        }
        QList<Fault> parsed;
        // Every fault is checked before any is added, so a single bad entry leaves the table
        // unchanged.
        for (const auto &object : objects) {
            QString error;
            const auto fault = Fault::fromJson(object, &error);
            if (!fault) {
                sendError(req, res, 400, error);
                return;
            }
            parsed.append(*fault);
        }
        for (const auto &fault : parsed)
            faults.add(fault);
        sendJson(req, res, 201, QJsonObject {{"added", int(parsed.size())}});
    });
    svr.Delete("/_admin/faults", [this](const httplib::Request &req, httplib::Response &res) {
        faults.clear();
        sendJson(req, res, 200, QJsonObject {{"cleared", true}});
    });
}

LocalService::LocalService()
    : LocalService(Options())
{
}

LocalService::LocalService(Options options)
    : d(std::make_unique<Impl>(std::move(options)))
{
    // The appcast starts with a single release for this build's own version.
    d->appcastReleases = {{QStringLiteral(ORVANE_APP_VERSION), QStringLiteral(ORVANE_APP_BUILD), {},
        QStringLiteral("<p>The current version.</p>"), {}, {}, QDateTime::currentDateTimeUtc()}};
}

LocalService::~LocalService()
{
    stop();
}

// Does nothing beyond returning the port when already running. Data goes to the given directory,
// or to a temporary one removed by stop. The media directory comes from the option, else the
// environment variable, else DATA/media. Returns 0 when the port cannot be bound.
quint16 LocalService::start()
{
    if (isRunning())
        return port();
    d->offline = false;
    d->stopping = false;
    if (d->options.dataDir.isEmpty()) {
        d->temporaryData = std::make_unique<QTemporaryDir>();
        d->dataDir = d->temporaryData->path();
    } else {
        d->dataDir = d->options.dataDir;
        QDir().mkpath(d->dataDir);
    }
    d->mediaDir = d->options.mediaDir;
    if (d->mediaDir.isEmpty())
        d->mediaDir = qEnvironmentVariable("ORVANE_LOCALSERVICE_MEDIA");
    if (d->mediaDir.isEmpty())
        d->mediaDir = d->dataDir + QStringLiteral("/media");
    if (d->options.demo)
        setCatalogue(demoCatalogue(QDateTime::currentDateTimeUtc()));

    const int bound = d->listen(d->options.port);
    if (bound <= 0)
        return 0;
    return quint16(bound);
}

int LocalService::Impl::listen(int wantedPort)
{
    server = std::make_unique<httplib::Server>();
    installRoutes();
    const std::string host = "127.0.0.1";
    int bound = 0;
    // A wanted port of 0 takes any free port; a failed bind drops the server and returns 0.
    if (wantedPort == 0)
        bound = server->bind_to_any_port(host);
    else if (server->bind_to_port(host, wantedPort))
        bound = wantedPort;
    if (bound <= 0) {
        server.reset();
        return 0;
    }
    port = bound;
    // The socket listens from here on; connections queue until the loop accepts them.
    thread = std::thread([server = server.get()] { server->listen_after_bind(); });
    // The server's stop() does nothing until its loop runs; wait for it so that a stop() right
    // after start() cannot be lost and leave the loop running for ever.
    while (!server->is_running() && thread.joinable())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return bound;
}

void LocalService::Impl::shutDown()
{
    // Setting stopping first ends pauses, throttled bodies and endless streams, so the server can
    // stop and the thread can join.
    stopping = true;
    server->stop();
    if (thread.joinable())
        thread.join();
    server.reset();
}

void LocalService::stop()
{
    // Offline, the server is already gone; only the port and temporary data remain to release.
    if (d->offline) {
        d->offline = false;
        d->port = 0;
        d->temporaryData.reset();
        return;
    }
    if (!d->server)
        return;
    d->shutDown();
    d->port = 0;
    d->temporaryData.reset();
}

// Keeps the port, the data directory and the catalogue so goOnline can come back as before;
// returns false when not running.
bool LocalService::goOffline()
{
    if (!d->server)
        return false;
    d->shutDown();
    d->offline = true;
    return true;
}

bool LocalService::goOnline()
{
    // When not offline this only reports whether the server runs. If the old port cannot be bound
    // again, the service stays offline.
    if (!d->offline)
        return isRunning();
    d->stopping = false;
    // The same port again: clients come back to the address they knew.
    if (d->listen(d->port) <= 0)
        return false;
    d->offline = false;
    return true;
}

bool LocalService::isRunning() const
{
    // False while offline as well as when stopped.
    return d->server != nullptr;
}

quint16 LocalService::port() const
{
    return quint16(d->port.load());
}

QString LocalService::baseURL() const
{
    return d->origin();
}

QUrl LocalService::apiURL() const
{
    return QUrl(baseURL() + QStringLiteral("/graphql"));
}

QUrl LocalService::mediaBaseURL() const
{
    return QUrl(baseURL() + QStringLiteral("/media"));
}

QUrl LocalService::imageBaseURL() const
{
    return QUrl(baseURL() + QStringLiteral("/images"));
}

QString LocalService::mediaDir() const
{
    return d->mediaDir;
}

void LocalService::setCatalogue(Catalogue catalogue)
{
    std::lock_guard lock(d->mutex);
    d->catalogue = std::move(catalogue);
    // Replacing the catalogue also forgets recorded login failures.
    d->loginFailures.clear();
}

Catalogue LocalService::catalogue() const
{
    std::lock_guard lock(d->mutex);
    return d->catalogue;
}

void LocalService::addAccount(Account account)
{
    std::lock_guard lock(d->mutex);
    d->catalogue.accounts.append(std::move(account));
}

void LocalService::addEvent(Event event)
{
    std::lock_guard lock(d->mutex);
    d->catalogue.events.append(std::move(event));
}

QString LocalService::adminToken() const
{
    return QString::fromLatin1(d->options.adminToken);
}

QString LocalService::issueToken(const QString &userId, const QDateTime &expiry) const
{
    // An invalid expiry adds no "exp", and verify accepts such a token at any time. "email" is
    // added only when the catalogue knows the userId.
    QJsonObject claims {{"userId", userId}, {"iat", QDateTime::currentSecsSinceEpoch()}};
    if (expiry.isValid())
        claims["exp"] = expiry.toSecsSinceEpoch();
    {
        std::lock_guard lock(d->mutex);
        if (const auto *account = d->catalogue.accountById(userId))
            claims["email"] = account->email;
    }
    return QString::fromLatin1(jwt::sign(claims, d->options.jwtSecret));
}

QString LocalService::issueToken(const QString &userId) const
{
    // Expires tokenLifetime seconds from now.
    return issueToken(userId, QDateTime::currentDateTimeUtc().addSecs(d->options.tokenLifetime.count()));
}

void LocalService::addFault(Fault fault)
{
    d->faults.add(std::move(fault));
}

void LocalService::clearFaults()
{
    d->faults.clear();
}

QList<Fault> LocalService::faults() const
{
    return d->faults.list();
}

QList<RequestRecord> LocalService::requests() const
{
    return d->log.records();
}

void LocalService::clearRequests()
{
    d->log.clear();
}

int LocalService::requestCount(const QString &pathPattern) const
{
    const auto records = d->log.records();
    // Counts logged requests whose path matches the pattern as pathMatches judges it.
    return int(std::count_if(records.begin(), records.end(),
        [&](const RequestRecord &record) { return pathMatches(pathPattern, record.path); }));
}

qint64 LocalService::bytesSent(const QString &pathPattern) const
{
    qint64 total = 0;
    for (const auto &record : d->log.records()) {
        if (pathMatches(pathPattern, record.path))
            total += record.bytesSent;
    }
    return total;
}

} // namespace orvane::localservice

namespace orvane::localservice {

QUrl LocalService::analyticsEndpoint() const
{
    return QUrl(baseURL() + QStringLiteral("/analytics"));
}

QUrl LocalService::appcastURL() const
{
    return QUrl(baseURL() + QStringLiteral("/appcast.xml"));
}

QString LocalService::errorReporterDSN() const
{
    // Uses a built-in key when no public key was given.
    const auto key = d->options.errorPublicKey.isEmpty() ? QStringLiteral("local-public-key")
                                                         : d->options.errorPublicKey;
    return QStringLiteral("http://%1@127.0.0.1:%2/errors/%3")
        .arg(key)
        .arg(port())
        .arg(d->options.errorProjectId);
}

QList<AnalyticsUpload> LocalService::analyticsUploads() const
{
    std::lock_guard lock(d->mutex);
    return d->analytics;
}

QJsonArray LocalService::analyticsMessages() const
{
    QJsonArray messages;
    // Flattens the messages of every upload, in upload order.
    for (const auto &upload : analyticsUploads()) {
        for (const auto &message : upload.messages())
            messages.append(message);
    }
    return messages;
}

void LocalService::clearAnalytics()
{
    std::lock_guard lock(d->mutex);
    d->analytics.clear();
}

QList<ErrorEnvelope> LocalService::errorEnvelopes() const
{
    std::lock_guard lock(d->mutex);
    return d->envelopes;
}

void LocalService::clearErrorEnvelopes()
{
    std::lock_guard lock(d->mutex);
    d->envelopes.clear();
}

void LocalService::setAppcast(QList<AppcastRelease> releases)
{
    std::lock_guard lock(d->mutex);
    d->appcastReleases = std::move(releases);
    // Dropping any stored document lets the new releases take effect.
    d->appcastDocument.reset();
}

void LocalService::setAppcastXml(QByteArray document)
{
    std::lock_guard lock(d->mutex);
    d->appcastDocument = std::move(document);
}

} // namespace orvane::localservice
