#pragma once

#include <QJsonObject>
#include <QString>
#include <QVariant>

namespace orvane::Scrubbing {

// What stands where a secret was.
inline constexpr auto filtered = "[Filtered]";

// Whether a field of this name holds a secret (password, token, authorization, cookie...).
bool isSensitiveKey(const QString &key);

// The text with everything that looks like a secret replaced: bearer and basic credentials,
// JSON web tokens, secret query items and key=value pairs, passwords in addresses.
QString text(const QString &text);

// A value under a key: wholly filtered under a sensitive key, otherwise its texts scrubbed, maps
// and lists walked.
QVariant value(const QString &key, const QVariant &value);
QVariantMap map(const QVariantMap &map);
QJsonObject object(const QJsonObject &object);

} // namespace orvane::Scrubbing
