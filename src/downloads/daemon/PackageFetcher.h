#pragma once

#include "DownloadError.h"
#include "DownloadProtocol.h"

#include <QList>
#include <QObject>
#include <QString>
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
    int initialConcurrency = 8;
    int maxConcurrency = 16;
    // A transfer that delivers nothing (or next to nothing) for this long is cut and retried.
    std::chrono::milliseconds stallTimeout {20000};
    int maxAttempts = 6;
    std::chrono::milliseconds backoffBase {500};
    std::chrono::milliseconds backoffCap {30000};
    std::chrono::seconds retryAfterCap {120};

    // Overrides from the environment (ORVANE_DOWNLOAD_STALL_MS, ORVANE_DOWNLOAD_BACKOFF_MS,
    // ORVANE_DOWNLOAD_CONCURRENCY), so that a test can shorten the waits of a real service process.
    static FetchOptions fromEnvironment();
};

class FetchEngine;

// Turns an HLS address into a complete, verified package in one folder: the chosen variant and
// every audio and subtitle rendition of its groups, rewritten local playlists and a manifest.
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

Q_SIGNALS:
    void locationChosen(const QString &packageFolder);
    // The fraction never goes backwards, and reaches 1 only when the package is complete.
    void progressChanged(qint64 bytesReceived, qint64 bytesExpected, double fractionCompleted);
    void timeRangesLoaded(const QList<orvane::downloads::TimeRange> &loaded, double expectedSeconds);
    // A null error: the package is complete and verified.
    void finished(const orvane::downloads::DownloadError &error);
    void stopped();

private:
    void poll();
    void onEngineDone(const DownloadError &error, bool wasStopped);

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
};

} // namespace orvane::downloads
