#include "Envelope.h"

#include <QJsonDocument>

namespace orvane {

std::optional<Dsn> Dsn::parse(const QUrl &address)
{
    if (!address.isValid()
        || (address.scheme() != QLatin1String("https") && address.scheme() != QLatin1String("http")))
        return std::nullopt;
    QString path = address.path();
    while (path.endsWith(u'/'))
        path.chop(1);
    const QString projectId = path.section(u'/', -1);
    if (address.userName().isEmpty() || address.host().isEmpty() || projectId.isEmpty())
        return std::nullopt;
    return Dsn {address, address.userName(), projectId};
}

QUrl Dsn::envelopeURL() const
{
    QUrl url;
    url.setScheme(address.scheme());
    url.setHost(address.host());
    url.setPort(address.port());
    QString prefix = address.path();
    while (prefix.endsWith(u'/'))
        prefix.chop(1);
    prefix = prefix.section(u'/', 0, -2); // drop the project id
    url.setPath(prefix + QStringLiteral("/api/") + projectId + QStringLiteral("/envelope/"));
    return url;
}

QByteArray Dsn::authHeader(const QString &clientName) const
{
    // The header's name and fields are the ones these servers read; the key is the public one.
    return QByteArrayLiteral("Sentry sentry_version=7, sentry_client=") + clientName.toUtf8()
        + QByteArrayLiteral(", sentry_key=") + publicKey.toUtf8();
}

QByteArray encodeEnvelope(const QJsonObject &event, const Dsn &dsn, const QDateTime &sentAt)
{
    const QByteArray payload = QJsonDocument(event).toJson(QJsonDocument::Compact);
    const QJsonObject header {
        {QStringLiteral("event_id"), event.value(QLatin1String("event_id"))},
        {QStringLiteral("dsn"), dsn.address.toString(QUrl::RemovePassword)},
        {QStringLiteral("sent_at"), sentAt.toUTC().toString(Qt::ISODateWithMs)},
    };
    const QJsonObject itemHeader {
        {QStringLiteral("type"), QStringLiteral("event")},
        {QStringLiteral("length"), payload.size()},
        {QStringLiteral("content_type"), QStringLiteral("application/json")},
    };
    return QJsonDocument(header).toJson(QJsonDocument::Compact) + '\n'
        + QJsonDocument(itemHeader).toJson(QJsonDocument::Compact) + '\n' + payload + '\n';
}

std::optional<DecodedEnvelope> decodeEnvelope(const QByteArray &envelope)
{
    auto readLine = [&envelope](qsizetype &at) {
        const qsizetype end = envelope.indexOf('\n', at);
        const QByteArray line = envelope.mid(at, end < 0 ? -1 : end - at);
        at = end < 0 ? envelope.size() : end + 1;
        return line;
    };
    qsizetype at = 0;
    QJsonParseError error;
    DecodedEnvelope decoded;
    decoded.header = QJsonDocument::fromJson(readLine(at), &error).object();
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    while (at < envelope.size()) {
        const QByteArray headerLine = readLine(at);
        if (headerLine.trimmed().isEmpty())
            continue;
        const QJsonObject itemHeader = QJsonDocument::fromJson(headerLine, &error).object();
        if (error.error != QJsonParseError::NoError)
            return std::nullopt;
        QByteArray payload;
        if (itemHeader.contains(QLatin1String("length"))) {
            const qsizetype length = itemHeader.value(QLatin1String("length")).toInteger();
            if (length < 0 || at + length > envelope.size())
                return std::nullopt;
            payload = envelope.mid(at, length);
            at += length;
            if (at < envelope.size() && envelope.at(at) == '\n')
                ++at;
        } else {
            payload = readLine(at);
        }
        decoded.items.append({itemHeader, payload});
    }
    return decoded;
}

} // namespace orvane
