/*
 * Encodes and decodes the line-based JSON messages between the app and the service, and the task
 * records they carry. TaskInfo and TaskWaiting write numbers as doubles and times as UTC ISO
 * strings with milliseconds, and they read a missing optional member as unset. encodeMessage
 * stamps every message with the version and type. LineReader cuts the incoming byte stream into
 * lines, which decodeMessage then checks. ServicePaths places a session's socket, data and
 * packages, and findPackage joins them to the package search.
 */
#include "DownloadProtocol.h"

#include "PackageManifest.h"
#include "PrivateRuntime.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStandardPaths>

namespace orvane::downloads {

namespace {

// Indexed by TaskWaiting::Reason, so this order must follow the enum's. toJson looks a name up by
// the reason's number, and fromJson turns a matched index back into a reason.
const char *const waitingReasons[] = {"none", "network", "server", "diskFull"};

} // namespace

QJsonObject TaskWaiting::toJson() const
{
    QJsonObject o {{QStringLiteral("reason"), QString::fromLatin1(waitingReasons[int(reason)])}};
    // An invalid nextAttempt and a zero bytesNeeded are left out, and fromJson reads their absence
    // back as the same defaults.
    if (nextAttempt.isValid())
        o.insert(QStringLiteral("nextAttempt"), nextAttempt.toUTC().toString(Qt::ISODateWithMs));
    if (bytesNeeded > 0)
        o.insert(QStringLiteral("bytesNeeded"), double(bytesNeeded));
    return o;
}

TaskWaiting TaskWaiting::fromJson(const QJsonObject &o)
{
    TaskWaiting w;
    const QString reason = o.value(QStringLiteral("reason")).toString();
    for (int i = 0; i < int(std::size(waitingReasons)); ++i) {
        if (reason == QLatin1String(waitingReasons[i]))
            w.reason = Reason(i);
    }
    // Without a known reason the task is not waiting, so its other members are ignored.
    if (w.reason == Reason::None)
        return w;
    w.nextAttempt
        = QDateTime::fromString(o.value(QStringLiteral("nextAttempt")).toString(), Qt::ISODateWithMs);
    w.bytesNeeded = std::max<qint64>(0, qint64(o.value(QStringLiteral("bytesNeeded")).toDouble()));
    return w;
}

QJsonObject TaskInfo::toJson() const
{
    QJsonObject options {{QStringLiteral("allMediaSelections"), this->options.allMediaSelections}};
    // Unset options are left out rather than written as null, so fromJson can tell absent from
    // zero.
    if (this->options.peakBitRate)
        options.insert(QStringLiteral("peakBitRate"), double(*this->options.peakBitRate));
    if (this->options.height)
        options.insert(QStringLiteral("height"), *this->options.height);
    if (this->options.deadline)
        options.insert(
            QStringLiteral("deadline"), this->options.deadline->toUTC().toString(Qt::ISODateWithMs));
    if (this->options.notBefore)
        options.insert(
            QStringLiteral("notBefore"), this->options.notBefore->toUTC().toString(Qt::ISODateWithMs));
    QJsonObject o {
        {QStringLiteral("id"), id},
        {QStringLiteral("description"), capText(description)},
        {QStringLiteral("source"), QString::fromUtf8(source.toEncoded())},
        {QStringLiteral("title"), capText(title)},
        {QStringLiteral("options"), options},
        {QStringLiteral("state"), int(state)},
        {QStringLiteral("received"), double(bytesReceived)},
        {QStringLiteral("expected"), double(bytesExpected)},
        {QStringLiteral("fraction"), fractionCompleted},
    };
    if (!location.isEmpty())
        o.insert(QStringLiteral("location"), location);
    if (error)
        o.insert(QStringLiteral("error"), error->toJson());
    if (waiting.isWaiting())
        o.insert(QStringLiteral("waiting"), waiting.toJson());
    return o;
}

std::optional<TaskInfo> TaskInfo::fromJson(const QJsonObject &o)
{
    const QJsonValue state = o.value(QStringLiteral("state"));
    // Required are a non-empty string id, string source and description, and a state from 0 to 3,
    // the range of TaskState. Counts, title and options may be missing.
    if (!o.value(QStringLiteral("id")).isString() || o.value(QStringLiteral("id")).toString().isEmpty()
        || !o.value(QStringLiteral("source")).isString() || !o.value(QStringLiteral("description")).isString()
        || !state.isDouble() || state.toInt() < 0 || state.toInt() > 3)
        return std::nullopt;
    TaskInfo t;
    t.id = o.value(QStringLiteral("id")).toString();
    t.description = capText(o.value(QStringLiteral("description")).toString());
    // StrictMode refuses characters that may not appear unencoded, and an invalid source refuses
    // the whole task.
    t.source = QUrl::fromEncoded(o.value(QStringLiteral("source")).toString().toUtf8(), QUrl::StrictMode);
    if (!t.source.isValid())
        return std::nullopt;
    t.title = capText(o.value(QStringLiteral("title")).toString());
    const QJsonObject options = o.value(QStringLiteral("options")).toObject();
    if (options.value(QStringLiteral("peakBitRate")).isDouble())
        t.options.peakBitRate = qint64(options.value(QStringLiteral("peakBitRate")).toDouble());
    if (options.value(QStringLiteral("height")).isDouble())
        t.options.height = options.value(QStringLiteral("height")).toInt();
    t.options.allMediaSelections = options.value(QStringLiteral("allMediaSelections")).toBool(true);
    // An absent or malformed time parses as an invalid QDateTime and leaves the option unset.
    if (const QDateTime deadline
        = QDateTime::fromString(options.value(QStringLiteral("deadline")).toString(), Qt::ISODateWithMs);
        deadline.isValid())
        t.options.deadline = deadline;
    if (const QDateTime notBefore
        = QDateTime::fromString(options.value(QStringLiteral("notBefore")).toString(), Qt::ISODateWithMs);
        notBefore.isValid())
        t.options.notBefore = notBefore;
    t.state = TaskState(state.toInt());
    t.bytesReceived = qint64(o.value(QStringLiteral("received")).toDouble());
    t.bytesExpected = qint64(o.value(QStringLiteral("expected")).toDouble());
    t.fractionCompleted = o.value(QStringLiteral("fraction")).toDouble();
    t.location = o.value(QStringLiteral("location")).toString();
    if (o.value(QStringLiteral("error")).isObject())
        t.error = DownloadError::fromJson(o.value(QStringLiteral("error")).toObject());
    t.waiting = TaskWaiting::fromJson(o.value(QStringLiteral("waiting")).toObject());
    return t;
}

QByteArray encodeMessage(const char *type, QJsonObject body)
{
    // Inserted after the body's own members, so "v" and "type" overwrite any of the same names.
    // Compact JSON holds no newline, so the appended one ends exactly one message.
    body.insert(QStringLiteral("v"), protocolVersion);
    body.insert(QStringLiteral("type"), QString::fromLatin1(type));
    return QJsonDocument(body).toJson(QJsonDocument::Compact) + '\n';
}

// problem must not be null, because each failing path writes to it unchecked.
std::optional<ProtocolMessage> decodeMessage(const QByteArray &line, QString *problem)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        *problem = QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    const QJsonObject o = doc.object();
    if (!o.value(QStringLiteral("v")).isDouble() || o.value(QStringLiteral("v")).toInt() != protocolVersion) {
        *problem = QStringLiteral("unsupported protocol version");
        return std::nullopt;
    }
    if (!o.value(QStringLiteral("type")).isString()) {
        *problem = QStringLiteral("message without a type");
        return std::nullopt;
    }
    return ProtocolMessage {o.value(QStringLiteral("type")).toString(), o};
}

void LineReader::append(const QByteArray &bytes)
{
    m_buffer += bytes;
}

std::optional<QByteArray> LineReader::nextLine()
{
    for (;;) {
        const qsizetype end = m_buffer.indexOf('\n');
        // A line is overlong when no newline falls within maxMessageBytes. That is either none yet
        // with more than that buffered, or one found past that index. A line of exactly
        // maxMessageBytes still passes.
        const bool overlong = end < 0 ? m_buffer.size() > maxMessageBytes : end > maxMessageBytes;
        // In Skip mode an overlong line is counted once. Until its newline comes, the whole buffer
        // is dropped and m_skipping carries over to the next append. Example: 1.5 MiB without a
        // newline is dropped; then "xyz\nabc\n" loses "xyz\n" and returns "abc".
        if (m_skipping || (overlong && m_overlong == Overlong::Skip)) {
            if (!m_skipping)
                ++m_skipped;
            m_skipping = end < 0;
            m_buffer.remove(0, end < 0 ? m_buffer.size() : end + 1);
            if (m_skipping)
                return std::nullopt;
            continue;
        }
        // Fail mode keeps the buffer and reports the overflow, and every later call again returns
        // no line.
        if (overlong) {
            m_overflowed = true;
            return std::nullopt;
        }
        if (end < 0)
            return std::nullopt;
        break;
    }
    // Reached only with a newline within bounds; the line is returned without it.
    const qsizetype end = m_buffer.indexOf('\n');
    QByteArray line = m_buffer.left(end);
    m_buffer.remove(0, end + 1);
    return line;
}

namespace ServicePaths {

bool isValidSessionIdentifier(const QString &identifier)
{
    // One to 200 characters with no slash, the first not a dot, so it can be neither "." nor "..".
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9._-]{0,199}$"));
    return pattern.match(identifier).hasMatch();
}

QString socketPath(const QString &identifier)
{
    // Never the shared temporary folder: a socket squatted there by another user would take the
    // service's place, or keep it from starting.
    const QString dir = privateRuntimeFolder();
    if (dir.isEmpty())
        return {};
    return QDir(dir).filePath(identifier + QStringLiteral(".sock"));
}

QString dataFolder(const QString &identifier)
{
    // The identifier becomes a folder name as given, with no check here.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("orvane-downloadd/") + identifier);
}

QString packagesFolder(const QString &identifier)
{
    return QDir(dataFolder(identifier)).filePath(QStringLiteral("Packages"));
}

QString taskTablePath(const QString &identifier)
{
    return QDir(dataFolder(identifier)).filePath(QStringLiteral("tasks.json"));
}

} // namespace ServicePaths

std::optional<QString> findPackage(const QString &sessionIdentifier, const QUrl &source)
{
    // An identifier that fails the pattern gives no value rather than a path built from it.
    if (!ServicePaths::isValidSessionIdentifier(sessionIdentifier))
        return std::nullopt;
    return findPackageInFolder(ServicePaths::packagesFolder(sessionIdentifier), source);
}

} // namespace orvane::downloads
