#pragma once

#include "BackgroundDownloadSession.h"
#include "DownloadQuality.h"
#include "DownloadRecord.h"
#include "DownloadStore.h"
#include "Usage.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace orvane {

class UsageReporter;

// Keeps the record of every download and drives the background download service: starts,
// pauses, resumes, cancels and deletes downloads, takes back the tasks a previous run left
// running, reacts to the service's reports and removes downloads whose viewing time is over.
// Main thread only.
class DownloadManager : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        QString storePath = DownloadStore::defaultPath();
        // Null: the process's usage reporter.
        UsageReporter *usage = nullptr;
        // Null: the manager makes its own.
        QNetworkAccessManager *network = nullptr;
        std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
        std::chrono::milliseconds stallDelay = std::chrono::seconds(120);
    };

    // What a download is started for: the screening's id, its film's HLS address and asset id.
    struct Playback
    {
        QString rentalId;
        QUrl hlsURL;
        std::optional<QString> drmAssetId;
    };

    static constexpr qint64 expiryGraceSeconds = 43200;

    // session is not owned; it must outlive the manager.
    DownloadManager(BackgroundDownloadSession *session, Options options, QObject *parent = nullptr);
    explicit DownloadManager(BackgroundDownloadSession *session, QObject *parent = nullptr);
    ~DownloadManager() override;

    const QList<DownloadRecord> &records() const { return m_records; }
    const QHash<QString, double> &progress() const { return m_progress; }
    const QSet<QString> &pausedIds() const { return m_pausedIds; }
    // Why a running download waits (no entry: it does not), as its task last said.
    const QHash<QString, DownloadWaiting> &waiting() const { return m_waiting; }
    // What the downloads not yet complete will still write to disk: what their tasks still expect,
    // or, before a task knows, the estimate of the quality it was started at.
    qint64 bytesStillToCome() const;
    // The card's second line for the download, at `now`; empty when it does not wait.
    QString waitingLine(const QString &rentalId, const QDateTime &now) const;
    std::optional<DownloadRecord> record(const QString &rentalId) const;
    // The live task of a download started or taken back in this run.
    DownloadTask *task(const QString &rentalId) const { return m_tasks.value(rentalId); }
    // True once the service's task list of this run has been handled.
    bool hasReconnected() const { return m_reconnected; }

    QCoro::Task<> start(QUrl asset, Playback playback, QString title, QString slug,
        std::optional<QDateTime> eventStart, std::optional<QDateTime> availableUntil,
        std::optional<QString> banner, std::optional<DownloadQuality> quality, std::optional<QString> userId,
        std::optional<QDateTime> notBefore = std::nullopt);
    void pause(const QString &rentalId);
    void resume(const QString &rentalId);
    void cancel(const QString &rentalId);
    void deleteDownload(const DownloadRecord &record);
    // Removes the record like deleteDownload, but the package of a failed download stays for the
    // start that follows, which goes on from what had arrived; that start asks for the quality
    // the record was made at when it names none.
    void retry(const DownloadRecord &record);
    void removeExpired();
    // Playing found the package at packageFolder damaged: `files` (as its manifest names them) are
    // not what was downloaded; empty when the film could not be read to its end but no file could
    // be named. The downloaded record of that package says so from now on, also after a restart.
    void markDamaged(const QString &packageFolder, const QStringList &files);
    // Asks the download service to fetch again only the damaged files of a downloaded record. The
    // record downloads meanwhile, with its progress, and becomes downloaded and whole again when
    // the repair completes; a repair that fails leaves a failed download, whose retry goes on from
    // what is still good.
    void repair(const QString &rentalId);

    void setProgress(double value, const QString &rentalId);

Q_SIGNALS:
    void recordsChanged();
    void progressChanged();
    void pausedIdsChanged();
    void waitingChanged();
    void reconnected();
    // A download finished in this run: its film is ready, or it failed for reason (words a
    // viewer can read).
    void downloadCompleted(const QString &rentalId);
    void downloadFailed(const QString &rentalId, const QString &reason);

private:
    QCoro::Task<> reconnectToInFlightTasks();
    void adopt(const QList<DownloadTask *> &tasks);
    void observeProgress(DownloadTask *task, const QString &rentalId);
    void stopObserving(const QString &rentalId);
    void setWaiting(const QString &rentalId, DownloadTask *task);
    // Paused or not as the task says: the service's word, not what was last asked of it.
    void followState(const QString &rentalId, DownloadTask *task);
    void watchForStall(const QString &rentalId, DownloadTask *task, std::chrono::milliseconds delay);
    void removeFiles(const DownloadRecord &record);
    void removeRecords(const QString &rentalId);
    bool update(const QString &rentalId, const std::function<void(DownloadRecord &)> &change);
    void save();
    void trackFailure(const QString &rentalId, const QString &reason);
    UsageProperties screeningProperties(const DownloadRecord &record) const;
    bool isCurrent(DownloadTask *task) const;

    // Reports of the service.
    void onWillDownloadTo(DownloadTask *task, const QString &path);
    void onDidLoadTimeRanges(DownloadTask *task, double loadedSeconds, double expectedSeconds);
    void onDidFinishDownloadingTo(DownloadTask *task, const QString &path);
    void onDidComplete(DownloadTask *task, const std::optional<DownloadTaskError> &error);

    BackgroundDownloadSession *m_session;
    Options m_options;
    DownloadStore m_store;
    UsageReporter *m_usage;
    QNetworkAccessManager *m_network;

    QList<DownloadRecord> m_records;
    QHash<QString, double> m_progress;
    QSet<QString> m_pausedIds;
    QHash<QString, DownloadWaiting> m_waiting;
    QHash<QString, QPointer<DownloadTask>> m_tasks;
    QHash<QString, QMetaObject::Connection> m_progressObservations;
    // Packages of failed downloads kept for the start that retries them, by rental id.
    QHash<QString, QString> m_retryPackages;
    // The quality a retried download was made at, for the start that retries it.
    QHash<QString, DownloadQuality> m_retryQualities;
    // Downloads cancelled before the service's task list arrived: their tasks are cancelled there.
    QSet<QString> m_cancelledBeforeAdoption;
    // Pauses (true) and resumes (false) asked for before the list arrived: given to their tasks then.
    QHash<QString, bool> m_pausedBeforeAdoption;
    QHash<QString, QMetaObject::Connection> m_waitingObservations;
    QHash<QString, QMetaObject::Connection> m_stateObservations;
    bool m_reconnected = false;
};

} // namespace orvane
