#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <chrono>

namespace orvane {

// Queues usage events and sends them in batches to an analytics server in the common
// track/identify/batch JSON format.
class AnalyticsClient : public QObject
{
    Q_OBJECT
public:
    struct Configuration
    {
        QString writeKey;
        QUrl endpoint;
        QString storageDir; // where the queue and the install's anonymous id live
        QString appName;
        QString appVersion;
        QString appBuild;
        // Installed, updated and opened.
        bool trackApplicationLifecycleEvents = true;
        int flushAt = 20;
        std::chrono::milliseconds flushInterval{30000};
        int maxQueuedMessages = 1000;
    };

    explicit AnalyticsClient(Configuration configuration, QObject *parent = nullptr);
    ~AnalyticsClient() override;

    const Configuration &configuration() const { return m_configuration; }

    void track(const QString &event, const QVariantMap &properties = {});
    void identify(const QString &userId, const QVariantMap &traits = {});
    // Forgets the identified user.
    void reset();

    // Messages queued and not yet accepted by the server, oldest first.
    QList<QJsonObject> pendingMessages() const;
    // Message ids of pendingMessages(); used at termination.
    QStringList pendingUploads() const;

    QString userId() const { return m_userId; }

private:
    void enqueue(QJsonObject message);

    Configuration m_configuration;
    QString m_userId;
    QList<QJsonObject> m_queue;
};

} // namespace orvane
