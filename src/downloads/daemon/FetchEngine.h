#pragma once

#include "DownloadError.h"
#include "FetchJob.h"
#include "HttpConnections.h"
#include "PackageFetcher.h"
#include "PackageManifest.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::downloads {

// What the engine reports to its owner, read from any thread.
struct FetchSnapshot
{
    bool planned = false;
    qint64 received = 0;
    qint64 expected = 0;
    QList<TimeRange> loaded;
    double expectedSeconds = 0;
    TaskWaiting waiting;
};

// The threads behind PackageFetcher: one controller that plans (FetchPlanning.cpp), checkpoints
// and finishes, and a pool of workers that move files (SegmentTransfer). Not a QObject: it calls back through
// `done`.
class FetchEngine
{
public:
    using DoneCallback = std::function<void(const DownloadError &error, bool stopped)>;

    FetchEngine(QUrl source, QString folder, FetchOptions options, DoneCallback done);
    ~FetchEngine();

    void start();
    void stop();
    // The network came back: whatever waits for it is tried now.
    void retryNow();
    FetchSnapshot snapshot() const;

private:
    struct Failure
    {
        DownloadError error;
    };

    void run();
    void prepareFolder();
    void plan();
    void adoptFilesOnDisk();
    void planRepair();
    void queueUnfinishedJobs();
    void runPool();
    void verifyAndFinish();
    void checkpoint();
    QByteArray fetchPlaylist(const QUrl &url);
    FetchSnapshot progress() const;
    TaskWaiting waiting() const;
    qint64 remainingBytes() const;

    // Waiting, under m_mutex.
    void wakeWaiting(TaskWaiting::Reason reason);
    void noteFailure(TaskWaiting::Reason reason);
    bool pastDeadline() const;
    DownloadError gaveUp(DownloadError last) const;
    std::chrono::milliseconds untilDeadline(std::chrono::milliseconds delay) const;
    // Without m_mutex: true once `needed` bytes fit on the volume (checks, then waits one
    // interval).
    bool waitForSpace(qint64 needed);
    // A small file of the package, written again once the disk has room if it is full.
    void writeOrWait(const QString &relative, qint64 size, const std::function<bool(QString *)> &write);

    FetchJob *take();
    void release(FetchJob *job, const TransferOutcome &outcome);
    void worker(HttpConnections *http);
    [[noreturn]] void fail(DownloadError error);

    const QUrl m_source;
    const QString m_folder;
    const FetchOptions m_options;
    DoneCallback m_done;

    PackageManifest m_manifest;
    QByteArray m_masterText;
    QList<QPair<QString, QByteArray>> m_playlistTexts; // relative path, text
    double m_fallbackBytesPerSecond = 0;

    std::vector<std::unique_ptr<FetchJob>> m_jobs;
    // Per job: its size and hash are in the manifest on disk or its journal. Controller thread.
    std::vector<bool> m_recorded;
    std::atomic<qint64> m_received {0};
    std::atomic<bool> m_stop {false};
    std::atomic<bool> m_planned {false};

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<FetchJob *> m_ready;
    std::vector<FetchJob *> m_waiting;
    int m_active = 0;
    int m_limit = 8;
    int m_successStreak = 0;
    bool m_throttled = false;
    int m_remaining = 0;
    std::optional<DownloadError> m_failure;
    QDateTime m_deadline;
    TaskWaiting::Reason m_lastFailure = TaskWaiting::Reason::None;
    qint64 m_receivedAtFailure = 0;
    TaskWaiting::Reason m_playlistWait = TaskWaiting::Reason::None;
    FetchClock::time_point m_playlistNextAttempt;
    bool m_playlistWakeUp = false;
    bool m_diskFull = false;
    DownloadError m_diskError;
    qint64 m_diskBytesNeeded = 0;
    QDateTime m_nextDiskCheck;
    // Room kept free beyond what the files still need: playlists, the manifest, the file system.
    static constexpr qint64 spaceMargin = 1024 * 1024;
    std::vector<HttpConnections *> m_connections;

    std::thread m_controller;
};

} // namespace orvane::downloads
