#pragma once

#include <QByteArrayView>

#include <chrono>
#include <optional>

namespace orvane {

// The wait a server asks for in a Retry-After header, in its delta-seconds form: digits only,
// surrounding blanks ignored. Anything else (absent, signed, fractional, too large, or the HTTP
// date form, which the servers we talk to do not send) is no request at all, and the caller keeps
// its own schedule.
std::optional<std::chrono::seconds> parseRetryAfter(QByteArrayView headerValue);

} // namespace orvane
