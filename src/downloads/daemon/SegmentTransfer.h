#pragma once

#include "FetchJob.h"
#include "HttpConnections.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace orvane::downloads {

// One attempt at one file of a package: resumes its ".part" file by range when the server
// allows it, hashes while it writes, and gives the file its final name once it is whole.
class SegmentTransfer
{
public:
    SegmentTransfer(FetchJob &job, HttpConnections &http, const TransferContext &context);
    ~SegmentTransfer();
    SegmentTransfer(const SegmentTransfer &) = delete;
    SegmentTransfer &operator=(const SegmentTransfer &) = delete;

    TransferOutcome run();

private:
    bool openPartFile();
    void adoptPartFile();
    void restartFile();
    bool alreadyWhole() const;
    HttpOutcome request();
    bool acceptHead(const HttpResponseHead &head);
    bool acceptData(const char *data, size_t n);
    bool flush();
    TransferOutcome judge(const HttpOutcome &outcome);
    TransferOutcome judgeTransportError(const HttpOutcome &outcome);
    TransferOutcome judgeStatus();
    TransferOutcome verifyAndFinish();
    TransferOutcome notMedia(const QString &problem, bool permanent) const;
    TransferOutcome tooLarge();
    TransferOutcome finish();
    TransferOutcome writeFailure(int code, const QString &what) const;

    FetchJob &m_job;
    HttpConnections &m_http;
    const TransferContext &m_context;
    const QString m_finalPath;
    const QByteArray m_partPath;
    int m_fd = -1;
    qint64 m_have = 0; // bytes of the file on disk and hashed

    // The exchange in progress.
    qint64 m_first = -1; // the Range asked for
    qint64 m_last = -1;
    HttpResponseHead m_head;
    std::vector<char> m_buffer;
    int m_writeErrno = 0;
    bool m_mismatch = false;
    bool m_stalled = false;
    bool m_enough = false;
    QString m_notMedia; // why the answer's type cannot be the file's
    bool m_tooLarge = false; // the body ran past the file's size cap
    qint64 m_skip = 0; // bytes of a whole-resource answer before the range we need
    qint64 m_remaining = -1; // of the range we need; -1: to the end of the body
    FetchClock::time_point m_windowStart;
    qint64 m_windowBytes = 0;
};

} // namespace orvane::downloads
