#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <optional>

namespace orvane {

// A project address of an error-tracking server: scheme://publicKey@host[:port][/path]/projectId.
struct Dsn
{
    QUrl address;
    QString publicKey;
    QString projectId;

    // None unless the address has an http(s) scheme, a public key, a host and a project id.
    static std::optional<Dsn> parse(const QUrl &address);

    // scheme://host[:port][/path]/api/<projectId>/envelope/
    QUrl envelopeURL() const;
    // The value of the authentication header the server expects with each envelope.
    QByteArray authHeader(const QString &clientName) const;
};

// One event in the envelope format: a header line, an item header line and the event's JSON.
QByteArray encodeEnvelope(const QJsonObject &event, const Dsn &dsn, const QDateTime &sentAt);

// The parts of an envelope, for reading one back. Empty when it does not decode.
struct DecodedEnvelope
{
    QJsonObject header;
    QList<std::pair<QJsonObject, QByteArray>> items; // item header, payload
};
std::optional<DecodedEnvelope> decodeEnvelope(const QByteArray &envelope);

} // namespace orvane
