/*
 * Reads the build's embedded Info.json once and derives names, paths, labels and service addresses
 * from its keys. Comparing the identifier with developmentIdentifier decides the development
 * build, which switches the support folder, crash environment, badge and version label. The URL
 * getters fall back to compiled-in defaults when a key is absent or an empty string.
 */
#include "Bundle.h"

#include "BuildDefaults.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QStandardPaths>

Q_LOGGING_CATEGORY(lcBundle, "orvane.app.bundle")

namespace orvane {

// Info.json, defined by the identity library that the executable links (src/core/CMakeLists.txt).
QByteArray embeddedInfoJson();

Bundle::Bundle(QJsonObject info)
    : m_info(std::move(info))
{
}

const Bundle &Bundle::main()
{
    static const Bundle bundle = [] {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(embeddedInfoJson(), &error);
        // A parse failure gives an empty Bundle, so every getter falls back: appName gives
        // "Orvane" and identifier gives an empty string.
        if (!document.isObject()) {
            // The build writes it; reaching this means the generator wrote something else.
            qCCritical(lcBundle) << "The embedded Info.json is not a JSON object:" << error.errorString();
            return Bundle {};
        }
        return Bundle {document.object()};
    }();
    return bundle;
}

QString Bundle::identifier() const
{
    // A missing or non-string value turns into an empty string.
    return m_info.value(QLatin1String("CFBundleIdentifier")).toString();
}

bool Bundle::isDevelopmentBuild() const
{
    return identifier() == QLatin1String(developmentIdentifier);
}

QString Bundle::supportFolderName() const
{
    return isDevelopmentBuild() ? QStringLiteral("Orvane Dev") : QStringLiteral("Orvane");
}

QString Bundle::supportFolderPath() const
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u'/' + supportFolderName();
}

QString Bundle::stringOr(const QString &key, const QString &fallback) const
{
    const QJsonValue value = m_info.value(key);
    // Unlike infoString, an empty string here is a value and not a reason to use the fallback.
    return value.isString() ? value.toString() : fallback;
}

QString Bundle::versionLabel() const
{
    const QString unknown = QStringLiteral("?");
    // With both keys missing this gives "Version ? (?)".
    const QString base = QStringLiteral("Version ")
        + stringOr(QStringLiteral("CFBundleShortVersionString"), unknown) + QStringLiteral(" (")
        + stringOr(QStringLiteral("CFBundleVersion"), unknown) + u')';
    if (!isDevelopmentBuild())
        return base;

    // An API URL with a host and port 8080 gives "host:8080", one without a port gives the host
    // alone, and an absent or invalid URL keeps "?".
    QString endpoint = unknown;
    if (const auto api = infoString(QLatin1String(apiURLKey))) {
        const QUrl url(*api, QUrl::StrictMode);
        if (url.isValid()) {
            QStringList parts;
            if (!url.host().isEmpty())
                parts << url.host();
            if (url.port() != -1)
                parts << QString::number(url.port());
            endpoint = parts.join(u':');
        }
    }
    return QStringLiteral("Dev build \u00B7 ") + endpoint + QStringLiteral(" \u00B7 ") + base;
}

QString Bundle::appName() const
{
    return stringOr(QStringLiteral("CFBundleDisplayName"), QStringLiteral("Orvane"));
}

std::optional<QString> Bundle::infoString(const QString &key) const
{
    const QJsonValue value = m_info.value(key);
    // Empty strings count as absent, so callers' fallbacks also cover "".
    if (!value.isString() || value.toString().isEmpty())
        return std::nullopt;
    return value.toString();
}

QString Bundle::crashReporterEnvironment() const
{
    return isDevelopmentBuild() ? QStringLiteral("development") : QStringLiteral("production");
}

QString Bundle::badgeLabel() const
{
    return isDevelopmentBuild() ? QStringLiteral("DEV") : QString();
}

QUrl Bundle::urlOr(const QString &key, const char *fallback) const
{
    // A malformed value from Info.json yields an invalid QUrl, not the default.
    return QUrl(infoString(key).value_or(QString::fromUtf8(fallback)));
}

QUrl Bundle::apiURL() const
{
    return urlOr(QLatin1String(apiURLKey), defaults::apiURL);
}

QUrl Bundle::mediaBaseURL() const
{
    return urlOr(QLatin1String(mediaBaseURLKey), defaults::mediaBaseURL);
}

QUrl Bundle::imageBaseURL() const
{
    return urlOr(QLatin1String(imageBaseURLKey), defaults::imageBaseURL);
}

QUrl Bundle::analyticsEndpoint() const
{
    return urlOr(QLatin1String(analyticsEndpointKey), defaults::analyticsEndpoint);
}

} // namespace orvane
