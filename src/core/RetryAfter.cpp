#include "RetryAfter.h"

#include <QByteArray>

#include <limits>

namespace orvane {

std::optional<std::chrono::seconds> parseRetryAfter(QByteArrayView headerValue)
{
    const QByteArrayView digits = headerValue.trimmed();
    if (digits.isEmpty())
        return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    // A value past 32 bits is nonsense from a broken server; treating it as absent keeps every
    // caller's arithmetic (seconds to milliseconds) far from overflow.
    bool ok = false;
    const qlonglong seconds = digits.toLongLong(&ok);
    if (!ok || seconds > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return std::chrono::seconds(seconds);
}

} // namespace orvane
