#pragma once

#include <QDateTime>
#include <QString>
#include <QVariantMap>

#include <optional>
#include <utility>

namespace orvane {

class AnalyticsClient;

// Event properties: string keys (lower-case words joined by underscores) to a QString, bool,
// qint64 or double.
using UsageProperties = QVariantMap;

// The state behind Usage: the client (or none) and the viewer last identified to it.
// The app has one, reached through Usage; tests make their own around a client of theirs.
class UsageReporter
{
public:
    enum class Event {
        SignedIn,
        SignInFailed,
        SignedOut,
        DownloadStarted,
        DownloadCompleted,
        DownloadFailed,
        DownloadCancelled,
        PlaybackStarted,
        PlaybackFailed,
        PlaybackStopped,
    };
    using Identity = std::pair<QString, std::optional<QString>>;

    static QString name(Event event);

    // client may be null: then every operation does nothing.
    explicit UsageReporter(AnalyticsClient *client);

    AnalyticsClient *analytics() const { return m_client; }
    const std::optional<Identity> &identified() const { return m_identified; }

    void track(Event event, const UsageProperties &properties = {});
    void identify(const QString &userId, const std::optional<QString> &email);
    void reset();

private:
    AnalyticsClient *m_client;
    std::optional<Identity> m_identified;
};

// The application's usage reporting. There is a client only when the build carries a write key.
namespace Usage {

using Event = UsageReporter::Event;

// The process's reporter, created on first use from the build's configuration.
UsageReporter &reporter();
AnalyticsClient *analytics();

void track(Event event, const UsageProperties &properties = {});
void identify(const QString &userId, const std::optional<QString> &email);
void reset();

// The properties that describe a screening.
UsageProperties screening(const QString &id, const QString &title, const std::optional<QDateTime> &start,
    const QDateTime &now = QDateTime::currentDateTimeUtc());

// value ÷ unit to one decimal place: ÷ (unit/10), rounded half away from zero, ÷ 10.
// Seconds to minutes is tenths(seconds, 60); to hours, tenths(seconds, 3600).
double tenths(double value, double unit);

} // namespace Usage
} // namespace orvane
