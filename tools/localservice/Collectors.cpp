// Collectors for the app's outside components: the analytics endpoint, the error tracker's
// envelope endpoint and the update feed.

#include "Collectors.h"

#include "ServiceImpl.h"

#include <QJsonDocument>
#include <QUrl>
#include <QXmlStreamWriter>

namespace orvane::localservice {

// A body whose "batch" member is missing or not an array is treated as one message and wrapped in
// a one-element array.
QJsonArray AnalyticsUpload::messages() const
{
    if (body.value("batch").isArray())
        return body.value("batch").toArray();
    return QJsonArray {body};
}

QJsonObject EnvelopeItem::json() const
{
    // Unparseable payloads, and payloads that parse to an array, both yield an empty object here.
    return QJsonDocument::fromJson(payload).object();
}

// Walks the body with a single cursor `at`: first the envelope header line, then items. Blank
// lines between items are skipped. An item with a numeric "length" takes exactly that many bytes,
// which may contain newlines, then swallows one newline after them. Without a length, the payload
// runs to the next newline. Example: "{}\n{\"length\":5}\nhello\n" gives one item with payload
// "hello" and ends with `at` at the body size.
bool parseEnvelope(const QByteArray &body, ErrorEnvelope *envelope, QString *error)
{
    qsizetype at = 0;
    // Returns the bytes before the next newline and moves the cursor past it. A final line with no
    // newline runs to the end and leaves the cursor at the body size, which ends the item loop.
    auto readLine = [&]() {
        const auto end = body.indexOf('\n', at);
        const auto line = body.mid(at, end < 0 ? -1 : end - at);
        at = end < 0 ? body.size() : end + 1;
        return line;
    };
    auto readObject = [&](const QByteArray &line, QJsonObject *out) {
        QJsonParseError parseError;
        const auto document = QJsonDocument::fromJson(line, &parseError);
        // Valid JSON that is not an object, such as an array, is rejected just like a syntax
        // error.
        if (parseError.error != QJsonParseError::NoError || !document.isObject())
            return false;
        *out = document.object();
        return true;
    };
    if (!readObject(readLine(), &envelope->header)) {
        *error = QStringLiteral("the envelope header is not a JSON object");
        return false;
    }
    while (at < body.size()) {
        const auto line = readLine();
        if (line.trimmed().isEmpty())
            continue;
        EnvelopeItem item;
        if (!readObject(line, &item.header)) {
            *error = QStringLiteral("an item header is not a JSON object");
            return false;
        }
        const auto length = item.header.value("length");
        if (length.isDouble()) {
            // The length is a JSON double truncated toward zero, so 5.9 reads 5 bytes.
            const auto size = qsizetype(length.toDouble());
            // Rejects negative lengths and lengths that run past the body. For example, `at` 20
            // with size 10 needs a body of at least 30 bytes.
            if (size < 0 || at + size > body.size()) {
                *error = QStringLiteral("an item is shorter than its length");
                return false;
            }
            item.payload = body.mid(at, size);
            at += size;
            // Only one newline is consumed here; any further blank lines are skipped by the loop.
            if (at < body.size() && body.at(at) == '\n')
                ++at;
        } else {
            item.payload = readLine();
        }
        envelope->items.append(item);
    }
    // A body holding only an envelope header is refused, so every stored envelope has at least one
    // item.
    if (envelope->items.isEmpty()) {
        *error = QStringLiteral("the envelope has no items");
        return false;
    }
    return true;
}

QByteArray appcastXml(const QList<AppcastRelease> &releases, const QString &origin)
{
    // Every namespaced element and attribute below is written with the "appcast" prefix declared
    // on the root.
    static const QString ns = QStringLiteral("https://orvane.com/xml-namespaces/appcast");
    QByteArray document;
    QXmlStreamWriter xml(&document);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    xml.writeNamespace(ns, QStringLiteral("appcast"));
    xml.writeStartElement(QStringLiteral("rss"));
    xml.writeAttribute(QStringLiteral("version"), QStringLiteral("2.0"));
    xml.writeStartElement(QStringLiteral("channel"));
    xml.writeTextElement(QStringLiteral("title"), QStringLiteral("Orvane"));
    xml.writeTextElement(QStringLiteral("link"), origin + QStringLiteral("/appcast.xml"));
    xml.writeTextElement(QStringLiteral("description"), QStringLiteral("Updates of Orvane"));
    xml.writeTextElement(QStringLiteral("language"), QStringLiteral("en"));
    for (const auto &release : releases) {
        // An item without its own download page links to the service's generic /download page,
        // built from `origin`.
        const QString page
            = release.downloadPage.isEmpty() ? origin + QStringLiteral("/download") : release.downloadPage;
        xml.writeStartElement(QStringLiteral("item"));
        // With no title, an item is named from its short version, e.g. "Version 1.2.0".
        xml.writeTextElement(QStringLiteral("title"),
            release.title.isEmpty() ? QStringLiteral("Version ") + release.shortVersion : release.title);
        // pubDate is written only for a valid date, as RFC 2822 text in UTC.
        if (release.published.isValid())
            xml.writeTextElement(
                QStringLiteral("pubDate"), release.published.toUTC().toString(Qt::RFC2822Date));
        // The build number appears both as an element and again as an attribute on the enclosure.
        xml.writeTextElement(ns, QStringLiteral("version"), release.build);
        xml.writeTextElement(ns, QStringLiteral("shortVersionString"), release.shortVersion);
        if (!release.releaseNotesLink.isEmpty())
            xml.writeTextElement(ns, QStringLiteral("releaseNotesLink"), release.releaseNotesLink);
        xml.writeStartElement(QStringLiteral("description"));
        // Notes go in as CDATA, so their HTML tags reach the reader unescaped.
        xml.writeCDATA(release.notesHtml);
        xml.writeEndElement();
        xml.writeTextElement(QStringLiteral("link"), page);
        xml.writeEmptyElement(QStringLiteral("enclosure"));
        // The enclosure address is made from the short version alone: "1.2.0" gives a tarball
        // named with "-1.2.0.tar.gz" under {origin}/download/. Its length is always "0".
        xml.writeAttribute(QStringLiteral("url"),
            origin + QStringLiteral("/download/orvane-") + release.shortVersion + QStringLiteral(".tar.gz"));
        xml.writeAttribute(QStringLiteral("length"), QStringLiteral("0"));
        xml.writeAttribute(QStringLiteral("type"), QStringLiteral("application/octet-stream"));
        xml.writeAttribute(ns, QStringLiteral("version"), release.build);
        xml.writeAttribute(ns, QStringLiteral("shortVersionString"), release.shortVersion);
        xml.writeEndElement(); // item
    }
    xml.writeEndElement(); // channel
    xml.writeEndElement(); // rss
    xml.writeEndDocument();
    return document;
}

namespace {

// Returns the user part of a "Basic" Authorization header. A missing or different scheme, or
// base64 that fails strict decoding, gives an empty string. Decoded "abc:xyz" yields "abc", and
// credentials without a colon are returned whole.
QString basicUser(const std::string &authorization)
{
    const auto header = QByteArray::fromStdString(authorization);
    if (!header.startsWith("Basic "))
        return {};
    const auto decoded
        = QByteArray::fromBase64Encoding(header.mid(6).trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return {};
    const QByteArray &credentials = *decoded;
    const auto colon = credentials.indexOf(':');
    return QString::fromUtf8(colon < 0 ? credentials : credentials.left(colon));
}

// The public key an envelope names: the user of the "dsn" in its header, or the "*_key" field of
// an "X-...-Auth" request header.
QString envelopeKey(const httplib::Request &req, const QJsonObject &header)
{
    // A user name in the header's "dsn" wins over any request header.
    const QUrl dsn(header.value("dsn").toString());
    if (!dsn.userName().isEmpty())
        return dsn.userName();
    // Header names are compared in lower case. The first space-separated word of each value is
    // dropped and the rest is split on commas. For "X-Foo-Auth: Scheme a_version=7, a_key=abc",
    // the first field whose name ends in "_key" gives "abc".
    for (const auto &[name, value] : req.headers) {
        const auto headerName = qs(name).toLower();
        if (!headerName.startsWith(QLatin1String("x-")) || !headerName.endsWith(QLatin1String("-auth")))
            continue;
        for (const auto &field : qs(value).section(u' ', 1).split(u',')) {
            const auto pair = field.trimmed();
            if (pair.section(u'=', 0, 0).endsWith(QLatin1String("_key")))
                return pair.section(u'=', 1);
        }
    }
    return {};
}

} // namespace

void LocalService::Impl::installCollectors()
{
    auto &svr = *server;

    svr.Post(R"(/analytics/v1/(batch|track|identify))",
        [this](const httplib::Request &req, httplib::Response &res) {
            // An empty write key is always refused. When no key is configured, any non-empty key
            // is accepted.
            const auto writeKey = basicUser(req.get_header_value("Authorization"));
            if (writeKey.isEmpty()
                || (!options.analyticsWriteKey.isEmpty() && writeKey != options.analyticsWriteKey)) {
                sendError(req, res, 401, QStringLiteral("Invalid write key"));
                return;
            }
            QJsonParseError parseError;
            const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &parseError);
            if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
                sendError(req, res, 400, QStringLiteral("Malformed JSON body"));
                return;
            }
            const auto body = document.object();
            // Only the batch path requires a "batch" array; track and identify accept any JSON
            // object.
            if (qs(req.matches[1]) == QLatin1String("batch") && !body.value("batch").isArray()) {
                sendError(req, res, 400, QStringLiteral("\"batch\" must be a list of messages"));
                return;
            }
            {
                // The mutex guards the lists the admin handlers read, so only the append is held
                // under it, not the parsing.
                std::lock_guard lock(mutex);
                analytics.append({qs(req.path), writeKey, body, QDateTime::currentDateTimeUtc()});
            }
            sendJson(req, res, 200, QJsonObject {{"success", true}});
        });

    svr.Post(
        R"(/errors/api/([^/]+)/envelope/?)", [this](const httplib::Request &req, httplib::Response &res) {
            const auto projectId = qs(req.matches[1]);
            // The project id from the path must match exactly; an unknown project gets 404 before
            // the body is even parsed.
            if (projectId != options.errorProjectId) {
                sendError(req, res, 404, QStringLiteral("Unknown project"));
                return;
            }
            ErrorEnvelope envelope;
            QString error;
            if (!parseEnvelope(QByteArray::fromStdString(req.body), &envelope, &error)) {
                sendError(req, res, 400, error);
                return;
            }
            // The key comes from the parsed header, so a malformed body gets 400 before any key
            // check can return 401.
            const auto key = envelopeKey(req, envelope.header);
            if (key.isEmpty() || (!options.errorPublicKey.isEmpty() && key != options.errorPublicKey)) {
                sendError(req, res, 401, QStringLiteral("Invalid public key"));
                return;
            }
            envelope.projectId = projectId;
            envelope.received = QDateTime::currentDateTimeUtc();
            {
                std::lock_guard lock(mutex);
                envelopes.append(envelope);
            }
            sendJson(req, res, 200, QJsonObject {{"id", envelope.header.value("event_id")}});
        });

    svr.Get("/appcast.xml", [this](const httplib::Request &req, httplib::Response &res) {
        QByteArray document;
        {
            std::lock_guard lock(mutex);
            // A stored document takes precedence; otherwise the feed is regenerated on every
            // request from the current releases and origin.
            document = appcastDocument ? *appcastDocument : appcastXml(appcastReleases, origin());
        }
        dropRanges(req);
        sendBytes(res, document, "application/rss+xml; charset=utf-8");
    });

    svr.Get("/download", [this](const httplib::Request &req, httplib::Response &res) {
        dropRanges(req);
        sendBytes(res,
            "<!doctype html><title>Orvane downloads</title><h1>Orvane</h1><p>The newest version.</p>\n",
            "text/html; charset=utf-8");
    });
}

void LocalService::Impl::installCollectorAdmin()
{
    auto &svr = *server;
    svr.Get("/_admin/analytics", [this](const httplib::Request &req, httplib::Response &res) {
        QJsonArray uploads;
        {
            std::lock_guard lock(mutex);
            // The JSON is built under the lock and sent after it is released, so a slow client
            // does not block the collectors.
            for (const auto &upload : analytics)
                uploads.append(QJsonObject {{"path", upload.path}, {"writeKey", upload.writeKey},
                    {"received", upload.received.toString(Qt::ISODateWithMs)}, {"body", upload.body}});
        }
        sendJson(req, res, 200, uploads);
    });
    svr.Delete("/_admin/analytics", [this](const httplib::Request &req, httplib::Response &res) {
        {
            std::lock_guard lock(mutex);
            analytics.clear();
        }
        sendJson(req, res, 200, QJsonObject {{"cleared", true}});
    });
    svr.Get("/_admin/errors", [this](const httplib::Request &req, httplib::Response &res) {
        QJsonArray list;
        {
            std::lock_guard lock(mutex);
            for (const auto &envelope : envelopes) {
                QJsonArray items;
                for (const auto &item : envelope.items) {
                    // A payload that is a JSON object is shown as an object; anything else is
                    // shown as UTF-8 text. That includes "{}", whose object is empty.
                    const auto json = item.json();
                    items.append(QJsonObject {{"header", item.header},
                        {"payload",
                            json.isEmpty() ? QJsonValue(QString::fromUtf8(item.payload))
                                           : QJsonValue(json)}});
                }
                list.append(QJsonObject {{"projectId", envelope.projectId},
                    {"received", envelope.received.toString(Qt::ISODateWithMs)}, {"header", envelope.header},
                    {"items", items}});
            }
        }
        sendJson(req, res, 200, list);
    });
    svr.Delete("/_admin/errors", [this](const httplib::Request &req, httplib::Response &res) {
        {
            std::lock_guard lock(mutex);
            envelopes.clear();
        }
        sendJson(req, res, 200, QJsonObject {{"cleared", true}});
    });
    // The feed as given, replacing the generated one until the next setAppcast.
    svr.Put("/_admin/appcast", [this](const httplib::Request &req, httplib::Response &res) {
        {
            std::lock_guard lock(mutex);
            // The body is stored unchecked, so a test can serve a malformed feed.
            appcastDocument = QByteArray::fromStdString(req.body);
        }
        sendJson(req, res, 200, QJsonObject {{"stored", true}});
    });
}

} // namespace orvane::localservice
