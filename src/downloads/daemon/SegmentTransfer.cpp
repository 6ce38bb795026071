#include "SegmentTransfer.h"

#include "HlsError.h"
#include "PackageManifest.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::downloads {

using namespace std::chrono_literals;

namespace {

constexpr size_t writeBufferBytes = 128 * 1024;
// A transfer slower than this over a whole stall window counts as stalled (a drip is no progress).
constexpr qint64 minimumBytesPerStallWindow = 16 * 1024;

QString systemError(int code)
{
    return QString::fromLocal8Bit(strerror(code));
}

} // namespace

SegmentTransfer::SegmentTransfer(FetchJob &job, HttpConnections &http, const TransferContext &context)
    : m_job(job)
    , m_http(http)
    , m_context(context)
    , m_finalPath(QDir(context.folder).filePath(job.path))
    , m_partPath(QFile::encodeName(m_finalPath + QStringLiteral(".part")))
{
}

SegmentTransfer::~SegmentTransfer()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

TransferOutcome SegmentTransfer::run()
{
    if (!openPartFile())
        return writeFailure(errno, QStringLiteral("write"));
    adoptPartFile();
    if (alreadyWhole())
        return verifyAndFinish();
    const HttpOutcome outcome = request();
    if (m_writeErrno == 0 && !m_buffer.empty())
        flush();
    return judge(outcome);
}

bool SegmentTransfer::openPartFile()
{
    m_fd = ::open(m_partPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, mode_t(packageFileMode));
    return m_fd >= 0;
}

// What an earlier attempt left counts, once its hash is known again.
void SegmentTransfer::adoptPartFile()
{
    struct stat st
    {
    };
    ::fstat(m_fd, &st);
    m_have = st.st_size;
    m_context.received += m_have - m_job.onDisk.exchange(m_have);
    if (m_job.sha.bytes != m_have && !hashFile(QFile::decodeName(m_partPath), m_have, m_job.sha)) {
        m_have = 0;
        ::ftruncate(m_fd, 0);
        m_job.sha.reset();
    }
    const qint64 wanted = m_job.ranged() ? m_job.rangeLength : m_job.expectedSize.load();
    if (wanted >= 0 && m_have > wanted)
        restartFile();
}

void SegmentTransfer::restartFile()
{
    ::ftruncate(m_fd, 0);
    m_context.received -= m_job.onDisk.exchange(0);
    m_job.sha.reset();
    m_have = 0;
}

bool SegmentTransfer::alreadyWhole() const
{
    const qint64 wanted = m_job.ranged() ? m_job.rangeLength : m_job.expectedSize.load();
    return wanted >= 0 && m_have == wanted && (m_have > 0 || m_job.ranged());
}

HttpOutcome SegmentTransfer::request()
{
    m_first = m_job.ranged() ? m_job.rangeOffset + m_have : (m_have > 0 ? m_have : -1);
    m_last = m_job.ranged() ? m_job.rangeOffset + m_job.rangeLength - 1 : -1;
    m_remaining = m_job.ranged() ? m_job.rangeLength - m_have : -1;
    ::lseek(m_fd, m_have, SEEK_SET);
    m_buffer.reserve(writeBufferBytes);
    m_windowStart = FetchClock::now();
    return m_http.get(
        m_job.url, m_first, m_last, m_job.etag, [this](const HttpResponseHead &h) { return acceptHead(h); },
        [this](const char *data, size_t n) { return acceptData(data, n); });
}

bool SegmentTransfer::acceptHead(const HttpResponseHead &h)
{
    m_head = h;
    if (h.status == 200 || h.status == 206) {
        // A sign-in page or an error message is not taken, and what is on disk stays.
        m_notMedia = contentTypeProblem(m_job.kind, h.contentType);
        if (!m_notMedia.isEmpty())
            return false;
    }
    if (h.status == 206) {
        const bool startOk = h.hasContentRange && h.rangeFirst == std::max<qint64>(m_first, 0);
        const bool endOk
            = m_job.ranged() ? h.rangeLast == m_last : (h.rangeTotal < 0 || h.rangeLast == h.rangeTotal - 1);
        const bool sameEntity = m_job.etag.isEmpty() || h.etag.isEmpty() || h.etag == m_job.etag;
        if (!startOk || !endOk || !sameEntity) {
            m_mismatch = true;
            return false;
        }
        if (!m_job.ranged() && m_job.sizeCap >= 0 && h.rangeTotal > m_job.sizeCap) {
            m_tooLarge = true;
            return false;
        }
        if (!m_job.ranged() && h.rangeTotal >= 0)
            m_job.expectedSize = h.rangeTotal;
        if (!h.etag.isEmpty())
            m_job.etag = h.etag;
        return true;
    }
    if (h.status == 200) {
        // The whole resource, whatever we asked: start the file over, and cut a sub-range out
        // of it ourselves when that is what we need.
        if (m_have > 0)
            restartFile();
        ::lseek(m_fd, 0, SEEK_SET);
        if (m_job.ranged()) {
            m_skip = m_job.rangeOffset;
            m_remaining = m_job.rangeLength;
        } else {
            if (m_job.sizeCap >= 0 && h.contentLength > m_job.sizeCap) {
                m_tooLarge = true;
                return false;
            }
            m_job.expectedSize = h.contentLength;
        }
        m_job.etag = h.etag;
        return true;
    }
    return false;
}

bool SegmentTransfer::acceptData(const char *data, size_t n)
{
    if (m_context.stop)
        return false;
    if (m_skip > 0) {
        const qint64 dropped = std::min<qint64>(m_skip, qint64(n));
        m_skip -= dropped;
        data += dropped;
        n -= size_t(dropped);
    }
    if (m_remaining >= 0 && qint64(n) > m_remaining)
        n = size_t(m_remaining);
    // An answer without a length (or a lying one) is cut at the cap, before it reaches the disk.
    if (!m_job.ranged() && m_job.sizeCap >= 0 && m_have + qint64(n) > m_job.sizeCap) {
        m_tooLarge = true;
        return false;
    }
    if (n > 0) {
        m_buffer.insert(m_buffer.end(), data, data + n);
        m_job.sha.add(data, n);
        m_job.onDisk += qint64(n);
        m_context.received += qint64(n);
        m_have += qint64(n);
        if (m_remaining >= 0)
            m_remaining -= qint64(n);
        if (m_buffer.size() >= writeBufferBytes && !flush())
            return false;
    }
    m_windowBytes += qint64(n);
    const auto now = FetchClock::now();
    if (now - m_windowStart >= m_context.options.stallTimeout) {
        if (m_windowBytes < minimumBytesPerStallWindow) {
            m_stalled = true;
            return false;
        }
        m_windowStart = now;
        m_windowBytes = 0;
    }
    if (m_remaining == 0) {
        m_enough = true;
        return false;
    }
    return true;
}

bool SegmentTransfer::flush()
{
    size_t offset = 0;
    while (offset < m_buffer.size()) {
        const ssize_t n = ::write(m_fd, m_buffer.data() + offset, m_buffer.size() - offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_writeErrno = errno;
            return false;
        }
        offset += size_t(n);
    }
    m_buffer.clear();
    return true;
}

TransferOutcome SegmentTransfer::judge(const HttpOutcome &outcome)
{
    if (m_writeErrno != 0) {
        m_context.received -= qint64(m_buffer.size());
        m_job.onDisk -= qint64(m_buffer.size());
        m_job.sha.reset(); // the hash ran ahead of the disk: recompute from the file next time
        return writeFailure(m_writeErrno, QStringLiteral("write"));
    }
    if (m_context.stop)
        return {TransferOutcome::Stopped, {}};
    if (!m_notMedia.isEmpty())
        return notMedia(m_notMedia, false);
    if (m_tooLarge)
        return tooLarge();
    if (m_mismatch) {
        restartFile();
        return {TransferOutcome::Retry,
            fetchError(ErrorDomain::download, VerificationFailed,
                QStringLiteral("%1 changed or sent the wrong range; starting it over").arg(m_job.path)),
            0ms, false, true, TaskWaiting::Reason::Server};
    }
    if (m_stalled)
        return {TransferOutcome::Retry,
            fetchError(ErrorDomain::network, Stalled,
                QStringLiteral("no data for %1 from %2").arg(m_job.path, m_job.url.host())),
            backoffDelay(m_context.options, m_job.attempts + 1), true, true};
    if (outcome.error != TransportError::None && !(outcome.error == TransportError::Aborted && m_enough))
        return judgeTransportError(outcome);
    return judgeStatus();
}

TransferOutcome SegmentTransfer::judgeTransportError(const HttpOutcome &outcome)
{
    // A kept-alive connection the server had just closed fails before any answer: that is no
    // fault of the transfer, so it is tried again at once on a fresh connection.
    if (!outcome.head && outcome.error == TransportError::ConnectionLost && m_job.quietRetries < 3) {
        ++m_job.quietRetries;
        return {TransferOutcome::Retry,
            fetchError(ErrorDomain::network, ConnectionLost, QStringLiteral("connection closed")), 0ms, false,
            false};
    }
    // A certificate that does not verify is no outage: waiting would not change it.
    if (outcome.error == TransportError::SecureConnectionFailed)
        return {TransferOutcome::Fatal,
            fetchError(ErrorDomain::network, SecureConnectionFailed,
                QStringLiteral("secure connection to %1 failed").arg(m_job.url.host()))};
    const int code = outcome.error == TransportError::CannotConnect ? CannotConnect
        : outcome.error == TransportError::TimedOut                 ? TimedOut
                                                                    : ConnectionLost;
    return {TransferOutcome::Retry,
        fetchError(ErrorDomain::network, code,
            QStringLiteral("transfer of %1 from %2 broke off").arg(m_job.path, m_job.url.host())),
        backoffDelay(m_context.options, m_job.attempts + 1), outcome.error == TransportError::TimedOut, true};
}

TransferOutcome SegmentTransfer::judgeStatus()
{
    const int status = m_head.status;
    if (status >= 300 && status < 400 && !m_head.location.isEmpty()) {
        const QUrl next = m_job.url.resolved(QUrl::fromEncoded(m_head.location));
        try {
            checkAddress(next);
        } catch (const hls::HlsError &e) {
            return {TransferOutcome::Fatal, fetchError(ErrorDomain::hls, int(e.code()), e.message())};
        }
        if (m_job.url.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https"))
            return {TransferOutcome::Fatal,
                fetchError(ErrorDomain::network, TooManyRedirects,
                    QStringLiteral("refused a redirect from https to http for %1").arg(m_job.path))};
        m_job.url = next;
        return {TransferOutcome::Retry,
            fetchError(ErrorDomain::network, TooManyRedirects,
                QStringLiteral("too many redirects for %1").arg(m_job.path)),
            0ms, false, true};
    }
    if (status == 416) {
        // Asked past the end: what we hold does not belong to this resource as it is now.
        restartFile();
        return {TransferOutcome::Retry,
            fetchError(ErrorDomain::http, status,
                QStringLiteral("%1 refused the range; starting it over").arg(m_job.path)),
            0ms, false, true, TaskWaiting::Reason::Server};
    }
    if (status != 200 && status != 206) {
        DownloadError e = fetchError(ErrorDomain::http, status,
            QStringLiteral("%1 answered HTTP %2").arg(shortUrl(m_job.url)).arg(status));
        if (status == 408 || status == 429 || status >= 500) {
            auto delay = backoffDelay(m_context.options, m_job.attempts + 1);
            if (m_head.retryAfterSeconds >= 0)
                delay = std::min<std::chrono::milliseconds>(
                    std::chrono::seconds(m_head.retryAfterSeconds), m_context.options.retryAfterCap);
            return {TransferOutcome::Retry, e, delay, status == 429 || status == 503, true,
                TaskWaiting::Reason::Server};
        }
        // A 404 or a 403 may be a server in the middle of an update: asked again a few times
        // before the download fails.
        return {TransferOutcome::Retry, e, backoffDelay(m_context.options, m_job.attempts + 1), false, true,
            TaskWaiting::Reason::Server, true};
    }
    const qint64 expected = m_job.ranged() ? m_job.rangeLength : m_job.expectedSize.load();
    if (expected >= 0 && m_have != expected)
        return {TransferOutcome::Retry,
            fetchError(
                ErrorDomain::network, ConnectionLost, QStringLiteral("%1 arrived short").arg(m_job.path)),
            backoffDelay(m_context.options, m_job.attempts + 1), false, true};
    if (expected < 0)
        m_job.expectedSize = m_have; // no length given: a clean end of the body is the end
    return verifyAndFinish();
}

TransferOutcome SegmentTransfer::verifyAndFinish()
{
    QByteArray head(mediaSniffBytes, Qt::Uninitialized);
    const ssize_t n = ::pread(m_fd, head.data(), size_t(head.size()), 0);
    head.resize(n > 0 ? qsizetype(n) : 0);
    const MediaVerdict verdict = checkMedia(m_job.kind, head, m_have);
    if (!verdict.problem.isEmpty()) {
        restartFile(); // never kept: a later answer starts it afresh
        return notMedia(verdict.problem, verdict.permanent);
    }
    return finish();
}

TransferOutcome SegmentTransfer::notMedia(const QString &problem, bool permanent) const
{
    // A captive portal or an error page stands where the network should be: wait as for an
    // outage.
    return {TransferOutcome::Retry,
        fetchError(ErrorDomain::download, NotMedia,
            QStringLiteral("%1 from %2 is not what the playlist names: %3")
                .arg(m_job.path, m_job.url.host(), problem)),
        backoffDelay(m_context.options, m_job.attempts + 1), false, true, TaskWaiting::Reason::Network,
        permanent};
}

TransferOutcome SegmentTransfer::tooLarge()
{
    // Nothing of it is kept, and the server means it: after a few such answers the download fails.
    restartFile();
    return notMedia(QStringLiteral("it is larger than %1 MB, far more than its part of the film")
                        .arg(m_job.sizeCap / (1024 * 1024)),
        true);
}

TransferOutcome SegmentTransfer::finish()
{
    // Write-back starts now without waiting for it; the package is flushed once, before it is
    // called complete (see FetchEngine::verifyAndFinish).
    ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(m_fd);
    m_fd = -1;
    if (::rename(m_partPath.constData(), QFile::encodeName(m_finalPath).constData()) != 0)
        return writeFailure(errno, QStringLiteral("finish"));
    m_job.finalSize = m_have;
    m_job.finalSha = m_job.sha.hex();
    return {TransferOutcome::Done, {}};
}

TransferOutcome SegmentTransfer::writeFailure(int code, const QString &what) const
{
    DownloadError e = fetchError(
        ErrorDomain::file, code, QStringLiteral("cannot %1 %2: %3").arg(what, m_job.path, systemError(code)));
    // A full disk is waited out: the engine watches the free space and goes on by itself.
    if (code == ENOSPC || code == EDQUOT)
        return {TransferOutcome::Retry, e, m_context.options.diskCheckInterval, false, false,
            TaskWaiting::Reason::DiskFull};
    return {TransferOutcome::Fatal, e};
}

} // namespace orvane::downloads
