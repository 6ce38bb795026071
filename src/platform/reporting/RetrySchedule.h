#pragma once

#include <algorithm>
#include <chrono>

namespace orvane {

// When to try an upload again after failures: the base delay, doubled after each further
// failure, never more than the ceiling. A server that asks for a later retry is obeyed.
class RetrySchedule
{
public:
    using milliseconds = std::chrono::milliseconds;

    RetrySchedule(milliseconds base, milliseconds ceiling)
        : m_base(base)
        , m_ceiling(std::max(base, ceiling))
    {
    }

    // The wait before the next try after `failures` failures in a row (none after zero).
    milliseconds delayAfter(int failures) const
    {
        if (failures <= 0)
            return milliseconds(0);
        milliseconds delay = m_base;
        for (int i = 1; i < failures && delay < m_ceiling; ++i)
            delay *= 2;
        return std::min(delay, m_ceiling);
    }

    int failures() const { return m_failures; }

    // The server refuses what it was sent, for good (malformed, too large): sending it again
    // cannot help, and keeping it would block what waits behind it. Every other failure, an
    // unknown key included, is worth another try.
    static bool isFinalRefusal(int httpStatus)
    {
        return httpStatus == 400 || httpStatus == 413 || httpStatus == 422;
    }

    // Records a failure and returns how long to wait; serverDelay (from Retry-After) wins when
    // longer, up to the ceiling.
    milliseconds failed(milliseconds serverDelay = milliseconds(0))
    {
        ++m_failures;
        return std::min(std::max(delayAfter(m_failures), serverDelay), m_ceiling);
    }
    void succeeded() { m_failures = 0; }

private:
    milliseconds m_base;
    milliseconds m_ceiling;
    int m_failures = 0;
};

} // namespace orvane
