/*
 * Keeps a mutex-guarded list of served requests that any thread may append to, copy out or clear,
 * and matches paths against patterns: without '*' a pattern is a prefix, with '*' it must match
 * the whole path.
 */
#include "RequestLog.h"

namespace orvane::localservice {

void RequestLog::append(RequestRecord record)
{
    std::lock_guard lock(mutex_);
    records_.append(std::move(record));
}

QList<RequestRecord> RequestLog::records() const
{
    std::lock_guard lock(mutex_);
    return records_;
}

void RequestLog::clear()
{
    std::lock_guard lock(mutex_);
    records_.clear();
}

namespace {

bool globMatches(QStringView pattern, QStringView text)
{
    // Iterative '*' matching with one backtrack point: linear enough for request paths.
    qsizetype p = 0, t = 0, star = -1, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star >= 0) {
            // After a mismatch the last '*' swallows one more character and matching restarts
            // behind it: 'a*c' on 'abc' fails at 'b', then resumes with t at 2.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

} // namespace

bool pathMatches(const QString &pattern, const QString &path)
{
    if (!pattern.contains(u'*'))
        return path.startsWith(pattern);
    return globMatches(pattern, path);
}

} // namespace orvane::localservice
