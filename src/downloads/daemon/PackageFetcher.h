#pragma once

#include "DownloadError.h"
#include "DownloadProtocol.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

class QTimer;

namespace orvane::downloads {

struct FetchOptions
{
    // The variant whose peak bit rate (BANDWIDTH) this is; none: the highest one with video.
    std::optional<qint64> peakBitRate;
    // With peakBitRate: the variant of this height, when several share the rate.
    std::optional<int> height;
    // Every audio and subtitle rendition the master offers, not only those of the variant's groups.
    bool allMediaSelections = true;
    // A repair of the complete package in the folder: only these files of its manifest (every
    // file when the list is empty) are fetched again, from the addresses the manifest gives; no
    // playlist is asked for. The package is incomplete from the start of the repair until every
    // file is verified again.
    std::optional<QStringList> repair;
    int initialConcurrency = 8;
    int maxConcurrency = 16;
    // A transfer that delivers nothing (or next to nothing) for this long is cut and retried.
    std::chrono::milliseconds stallTimeout {20000};
    // Transient failures (no network, a busy server, a page that is not media) are retried
    // without end, waiting longer each time up to the cap, until the deadline.
    std::chrono::milliseconds backoffBase {500};
    std::chrono::milliseconds backoffCap {60000};
    std::chrono::seconds retryAfterCap {3600};
    // Refusals (a 4xx other than 408 and 429, a key of the wrong length) fail the download at
    // the last of these answers.
    int refusalsBeforeFailing = 3;
    // When transient failures stop being waited out: this time, or the start plus the timeout.
    std::optional<QDateTime> deadline;
    std::chrono::seconds resourceTimeout {7 * 24 * 3600};
    // How often a full disk is looked at again.
    std::chrono::milliseconds diskCheckInterval {10000};

    // Overrides from the environment (ORVANE_DOWNLOAD_STALL_MS, ORVANE_DOWNLOAD_BACKOFF_MS,
    // ORVANE_DOWNLOAD_BACKOFF_CAP_MS, ORVANE_DOWNLOAD_DISK_CHECK_MS,
    // ORVANE_DOWNLOAD_RESOURCE_TIMEOUT_S, ORVANE_DOWNLOAD_CONCURRENCY), so that a test can shorten
    // the waits of a real service process.
    static FetchOptions fromEnvironment();
};

class FetchEngine;

// Turns an HLS address into a complete, verified package in one folder: the chosen variant and
// its audio and subtitle renditions, rewritten local playlists and a manifest. Transient failures
// are waited out (see FetchOptions); the reason and the next attempt are reported meanwhile.
// Runs on its own threads; signals arrive on the thread that owns this object. A folder that
// already holds part of the same download is resumed from what is on disk.
class PackageFetcher : public QObject
{
    Q_OBJECT
public:
    PackageFetcher(QUrl source, QString packageFolder, FetchOptions options = {}, QObject *parent = nullptr);
    ~PackageFetcher() override; // stops and waits for the workers

    void start();
    // Cuts every transfer and keeps what is on disk; stopped() follows. No finished() after it.
    void stop();
    bool isRunning() const;

    const QUrl &source() const { return m_source; }
    const QString &packageFolder() const { return m_folder; }
    qint64 bytesReceived() const { return m_received; }
    qint64 bytesExpected() const { return m_expected; }
    double fractionCompleted() const { return m_fraction; }
    const TaskWaiting &waiting() const { return m_waiting; }

Q_SIGNALS:
    void locationChosen(const QString &packageFolder);
    // The fraction never goes backwards, and reaches 1 only when the package is complete.
    void progressChanged(qint64 bytesReceived, qint64 bytesExpected, double fractionCompleted);
    void timeRangesLoaded(const QList<orvane::downloads::TimeRange> &loaded, double expectedSeconds);
    // A reason of None: no longer waiting.
    void waitingChanged(const orvane::downloads::TaskWaiting &waiting);
    // A null error: the package is complete and verified.
    void finished(const orvane::downloads::DownloadError &error);
    void stopped();

private:
    void poll();
    void onEngineDone(const DownloadError &error, bool wasStopped);
    void watchReachability();
    void setWaiting(const TaskWaiting &waiting);

    QUrl m_source;
    QString m_folder;
    FetchOptions m_options;
    std::unique_ptr<FetchEngine> m_engine;
    QTimer *m_pollTimer = nullptr;
    qint64 m_received = 0;
    qint64 m_expected = 0;
    double m_fraction = 0;
    double m_loadedSeconds = -1;
    bool m_locationSent = false;
    TaskWaiting m_waiting;
};

} // namespace orvane::downloads
