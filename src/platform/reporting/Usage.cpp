#include "Usage.h"

#include "AnalyticsClient.h"
#include "Bundle.h"

#include <cmath>
#include <memory>

namespace orvane {

QString UsageReporter::name(Event event)
{
    switch (event) {
    case Event::SignedIn:
        return QStringLiteral("Signed In");
    case Event::SignInFailed:
        return QStringLiteral("Sign In Failed");
    case Event::SignedOut:
        return QStringLiteral("Signed Out");
    case Event::DownloadStarted:
        return QStringLiteral("Download Started");
    case Event::DownloadCompleted:
        return QStringLiteral("Download Completed");
    case Event::DownloadFailed:
        return QStringLiteral("Download Failed");
    case Event::DownloadCancelled:
        return QStringLiteral("Download Cancelled");
    case Event::PlaybackStarted:
        return QStringLiteral("Playback Started");
    case Event::PlaybackFailed:
        return QStringLiteral("Playback Failed");
    case Event::PlaybackStopped:
        return QStringLiteral("Playback Stopped");
    }
    Q_UNREACHABLE();
}

UsageReporter::UsageReporter(AnalyticsClient *client)
    : m_client(client)
{
}

void UsageReporter::track(Event event, const UsageProperties &properties)
{
    if (m_client)
        m_client->track(name(event), properties);
}

void UsageReporter::identify(const QString &userId, const std::optional<QString> &email)
{
    if (!m_client)
        return;
    Identity identity {userId, email};
    if (m_identified == identity)
        return;
    m_identified = identity;
    QVariantMap traits;
    if (email)
        traits.insert(QStringLiteral("email"), *email);
    m_client->identify(userId, traits);
}

void UsageReporter::reset()
{
    if (!m_client || !m_identified)
        return;
    m_identified.reset();
    m_client->reset();
}

namespace Usage {

UsageReporter &reporter()
{
    static const std::unique_ptr<AnalyticsClient> client = []() -> std::unique_ptr<AnalyticsClient> {
        const Bundle &bundle = Bundle::main();
        const auto writeKey = bundle.infoString(QLatin1String(Bundle::analyticsWriteKeyKey));
        if (!writeKey)
            return nullptr;
        AnalyticsClient::Configuration configuration;
        configuration.writeKey = *writeKey;
        configuration.endpoint = bundle.analyticsEndpoint();
        configuration.storageDir = bundle.supportFolderPath() + QStringLiteral("/Analytics");
        configuration.appName = bundle.appName();
        configuration.appVersion
            = bundle.info().value(QLatin1String("CFBundleShortVersionString")).toString();
        configuration.appBuild = bundle.info().value(QLatin1String("CFBundleVersion")).toString();
        configuration.trackApplicationLifecycleEvents = true;
        return std::make_unique<AnalyticsClient>(configuration);
    }();
    static UsageReporter usage(client.get());
    return usage;
}

AnalyticsClient *analytics()
{
    return reporter().analytics();
}

void track(Event event, const UsageProperties &properties)
{
    reporter().track(event, properties);
}

void identify(const QString &userId, const std::optional<QString> &email)
{
    reporter().identify(userId, email);
}

void reset()
{
    reporter().reset();
}

double tenths(double value, double unit)
{
    return std::round(value / (unit / 10.0)) / 10.0;
}

UsageProperties screening(
    const QString &id, const QString &title, const std::optional<QDateTime> &start, const QDateTime &now)
{
    UsageProperties properties {
        {QStringLiteral("screening_id"), id},
        {QStringLiteral("film_title"), title},
        {QStringLiteral("is_demo"), id.startsWith(QLatin1String("demo-"))},
    };
    if (start) {
        const double seconds = double(now.msecsTo(*start)) / 1000.0;
        properties.insert(QStringLiteral("hours_until_screening"), tenths(seconds, 3600));
    }
    return properties;
}

} // namespace Usage
} // namespace orvane
