#pragma once

#include "AnalyticsClient.h"
#include "Usage.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>

// A usage reporter over a real analytics client whose server never answers (port 9 refuses), so
// everything the code under test tracks stays in the client's queue for the test to read.
struct RecordedUsage
{
    explicit RecordedUsage(const QString &storageDir)
    {
        orvane::AnalyticsClient::Configuration configuration;
        configuration.writeKey = QStringLiteral("key");
        configuration.endpoint = QUrl(QStringLiteral("http://127.0.0.1:9"));
        configuration.storageDir = storageDir;
        configuration.trackApplicationLifecycleEvents = false;
        client = std::make_unique<orvane::AnalyticsClient>(configuration);
        reporter = std::make_unique<orvane::UsageReporter>(client.get());
    }

    // The properties of every tracked event with this name, oldest first.
    QList<QJsonObject> events(const QString &name) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject &message : client->pendingMessages()) {
            if (message.value(QStringLiteral("event")).toString() == name)
                found << message.value(QStringLiteral("properties")).toObject();
        }
        return found;
    }

    std::unique_ptr<orvane::AnalyticsClient> client;
    std::unique_ptr<orvane::UsageReporter> reporter;
};
