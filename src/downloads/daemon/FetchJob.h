#pragma once

// What the fetch engine's controller and its workers share about one file of a package.

#include "DownloadError.h"
#include "DownloadProtocol.h"
#include "MediaCheck.h"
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
    MediaKind kind = MediaKind::TransportStream;
    bool timed = false; // a segment of the main variant: counts for the loaded time ranges
    double start = 0;
    double duration = 0;
    // A body larger than this is no file of the package (an endless or hostile answer), -1: none.
    qint64 sizeCap = -1;

    // Owned by the worker holding the job, or by the controller under the mutex.
    int attempts = 0; // failures in a row, for the back-off
    int refusals = 0; // answers that will not change by themselves (a 404, a key of 20 bytes)
    int quietRetries = 0;
    TaskWaiting::Reason waitingFor = TaskWaiting::Reason::None;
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
    // What a retry waits for, as the viewer is told.
    TaskWaiting::Reason reason = TaskWaiting::Reason::Network;
    // The server said no and means it: after a few of these the download fails.
    bool refusal = false;
};

// What a transfer needs of the engine that runs it.
struct TransferContext
{
    const FetchOptions &options;
    const QString &folder;
    const std::atomic<bool> &stop;
    std::atomic<qint64> &received; // bytes of the package on disk, for progress
};

// The wait before the given attempt (1: the first retry): exponential up to the cap, with jitter
// so that many transfers that failed together do not all come back together.
std::chrono::milliseconds backoffDelay(const FetchOptions &options, int attempt);

// What the bytes of a segment must look like, from its local name and what its playlist says.
MediaKind segmentKind(const QString &localPath, bool subtitles, bool hasInitSection);
// The largest body taken for a file of this duration from a variant of this peak bit rate; past it
// the answer is endless or hostile, and refused as not media.
inline constexpr qint64 fileSizeFloor = 32 * 1024 * 1024;
qint64 sizeCapFor(qint64 peakBitRate, double seconds);

DownloadError fetchError(const char *domain, int code, const QString &description);
// For messages: no query, no user info, not too long.
QString shortUrl(const QUrl &url);
// Only http and https addresses of a sensible length are fetched; throws hls::HlsError.
void checkAddress(const QUrl &url);
// An https playlist that names plain http media would let anyone on the way replace it.
bool isDowngrade(const QUrl &named, const QUrl &by);

} // namespace orvane::downloads
