#pragma once

// What the fetch engine's controller and its workers share about one file of a package.

#include "DownloadError.h"
#include "PackageFetcher.h"
#include "Sha256.h"

#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>

namespace orvane::downloads {

using FetchClock = std::chrono::steady_clock;

struct FetchJob
{
    int index = 0; // into the manifest's files
    QUrl url;
    qint64 rangeOffset = -1;
    qint64 rangeLength = -1;
    QString path; // relative
    bool timed = false; // a segment of the main variant: counts for the loaded time ranges
    double start = 0;
    double duration = 0;

    // Owned by the worker holding the job, or by the controller under the mutex.
    int attempts = 0;
    int quietRetries = 0;
    FetchClock::time_point notBefore;
    QByteArray etag;
    Sha256 sha;
    DownloadError lastError;
    std::atomic<qint64> expectedSize {-1};
    std::atomic<qint64> onDisk {0};
    std::atomic<bool> done {false};
    qint64 finalSize = -1;
    QByteArray finalSha;

    bool ranged() const { return rangeOffset >= 0; }
};

// How one attempt at one file ended.
struct TransferOutcome
{
    enum Kind { Done, Retry, Fatal, Stopped } kind = Done;
    DownloadError error;
    std::chrono::milliseconds delay {0};
    bool throttled = false; // the server or the path asks us to slow down
    bool countsAsAttempt = true;
};

// What a transfer needs of the engine that runs it.
struct TransferContext
{
    const FetchOptions &options;
    const QString &folder;
    const std::atomic<bool> &stop;
    std::atomic<qint64> &received; // bytes of the package on disk, for progress
};

// The wait before the given attempt (1: the first retry).
std::chrono::milliseconds backoffDelay(const FetchOptions &options, int attempt);

DownloadError fetchError(const char *domain, int code, const QString &description);
// For messages: no query, no user info, not too long.
QString shortUrl(const QUrl &url);
// Only http and https addresses of a sensible length are fetched; throws hls::HlsError.
void checkAddress(const QUrl &url);

} // namespace orvane::downloads
