#pragma once

#include <QString>
#include <QUrl>

namespace orvane {

// Queues usage events on disk and sends them in batches to an analytics server.
class AnalyticsClient
{
public:
    struct Configuration
    {
        QString writeKey;
        QUrl endpoint;
        QString storageDir;
        bool trackApplicationLifecycleEvents = true;
    };

    explicit AnalyticsClient(Configuration configuration);
    const Configuration &configuration() const { return m_configuration; }

private:
    Configuration m_configuration;
};

} // namespace orvane
