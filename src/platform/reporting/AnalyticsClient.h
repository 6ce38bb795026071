#pragma once

#include "DiskQueue.h"
#include "RetrySchedule.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include <chrono>

class QNetworkAccessManager;
class QNetworkReply;

namespace orvane {

// Queues usage events and sends them in batches to an analytics server in the common
// track/identify/batch JSON format. Every message is written to the on-disk queue before the
// call that made it returns, so a crash or a kill loses nothing; it leaves the queue only when
// the server has accepted it. The queue is bounded (the oldest messages go first). Failed
// uploads are retried with exponential back-off. Main thread only.
class AnalyticsClient : public QObject
{
    Q_OBJECT
public:
    using milliseconds = std::chrono::milliseconds;

    struct Configuration
    {
        QString writeKey;
        QUrl endpoint; // the server's base address; batches go to <endpoint>/v1/batch
        QString storageDir; // where the queue and the install's anonymous id live
        QString appName;
        QString appVersion;
        QString appBuild;
        // Installed, updated and opened.
        bool trackApplicationLifecycleEvents = true;
        int flushAt = 20; // messages that start an upload, and the most one batch carries
        milliseconds flushInterval {30000};
        int maxQueuedMessages = 1000;
        milliseconds retryBase {2000};
        milliseconds retryCeiling {10 * 60 * 1000};
        // How long the pending-uploads query at termination may spend sending.
        milliseconds terminationFlushTimeout {2000};
        int maxBatchBytes = 500 * 1024;
        int maxMessageBytes = 32 * 1024;
    };

    // The names of the automatic lifecycle events.
    static constexpr auto applicationInstalled = "Application Installed";
    static constexpr auto applicationUpdated = "Application Updated";
    static constexpr auto applicationOpened = "Application Opened";

    explicit AnalyticsClient(Configuration configuration, QObject *parent = nullptr);
    ~AnalyticsClient() override;

    const Configuration &configuration() const { return m_configuration; }

    void track(const QString &event, const QVariantMap &properties = {});
    void identify(const QString &userId, const QVariantMap &traits = {});
    // Forgets the identified user (the install keeps its anonymous id).
    void reset();

    // Messages queued and not yet accepted by the server, oldest first.
    QList<QJsonObject> pendingMessages() const;
    // Message ids of pendingMessages(). Asked at termination, so it first gives what is queued
    // up to terminationFlushTimeout to reach the server; what is still pending after that stays
    // on disk for the next run.
    QStringList pendingUploads() const;

    QString userId() const { return m_userId; }
    QString anonymousId() const { return m_anonymousId; }

    // Starts an upload now, unless one is on its way or a retry after a failure is being waited for.
    void flush();
    // Uploads until the queue is empty, an upload fails or the time is up; true when empty.
    bool flushAndWait(milliseconds timeout);

    // Where batches are posted for a given endpoint.
    static QUrl batchURL(const QUrl &endpoint);
    // How long the next retry waits after this many failures in a row.
    milliseconds retryDelayAfter(int failures) const { return m_retry.delayAfter(failures); }
    int consecutiveFailures() const { return m_retry.failures(); }

Q_SIGNALS:
    void uploaded(const QStringList &messageIds);
    // httpStatus is 0 when the server was not reached.
    void uploadFailed(int httpStatus, std::chrono::milliseconds retryIn);

private:
    void loadState();
    void saveState() const;
    void trackLifecycle(const QString &previousVersion, const QString &previousBuild);
    void enqueue(QJsonObject message);
    QJsonObject context() const;
    void upload();
    void finishUpload(QNetworkReply *reply, const QStringList &ids);

    Configuration m_configuration;
    QString m_anonymousId;
    QString m_userId;
    QVariantMap m_traits;
    DiskQueue m_queue;
    RetrySchedule m_retry;
    QTimer m_flushTimer;
    QTimer m_retryTimer;
    QNetworkAccessManager *m_network = nullptr;
    QPointer<QNetworkReply> m_reply;
};

} // namespace orvane
