#pragma once

#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <optional>

namespace orvane {

// The build's identity and configuration, read from Info.json (embedded at build time). Every
// subsystem learns who it is and where the service lives from here and nowhere else.
class Bundle
{
public:
    static constexpr auto developmentIdentifier = "com.orvane.mac.dev";

    explicit Bundle(QJsonObject info = {});

    // The Info.json embedded in this build, read once.
    static const Bundle &main();

    // Key names of the configuration values.
    static constexpr auto apiURLKey = "OrvaneAPIURL";
    static constexpr auto mediaBaseURLKey = "OrvaneMediaBaseURL";
    static constexpr auto imageBaseURLKey = "OrvaneImageBaseURL";
    static constexpr auto analyticsWriteKeyKey = "OrvaneAnalyticsWriteKey";
    static constexpr auto analyticsEndpointKey = "OrvaneAnalyticsEndpoint";
    static constexpr auto crashReporterDSNKey = "OrvaneCrashReporterDSN";
    static constexpr auto updateFeedURLKey = "OrvaneUpdateFeedURL";

    // Empty when the bundle has no identifier (or it is not a string).
    QString identifier() const;
    bool isDevelopmentBuild() const;

    QString supportFolderName() const;
    // <XDG data home>/<supportFolderName>; not created here.
    QString supportFolderPath() const;
    QString versionLabel() const;
    QString appName() const;
    // The value for key when it is a non-empty string.
    std::optional<QString> infoString(const QString &key) const;

    QString crashReporterEnvironment() const;
    // "DEV" in the development build, empty otherwise.
    QString badgeLabel() const;

    // Configuration values with their defaults applied.
    QUrl apiURL() const;
    QUrl mediaBaseURL() const;
    QUrl imageBaseURL() const;
    QUrl analyticsEndpoint() const;

    const QJsonObject &info() const { return m_info; }

private:
    QString stringOr(const QString &key, const QString &fallback) const;
    QUrl urlOr(const QString &key, const char *fallback) const;

    QJsonObject m_info;
};

} // namespace orvane
