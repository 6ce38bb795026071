/*
 * Sends the launcher-entry Update signal for one application address built from the desktop id,
 * and skips repeats that would look the same on screen.
 */
#include "LauncherEntry.h"

#include "DesktopBus.h"

#include <QCryptographicHash>
#include <QDBusMessage>

#include <cmath>

namespace orvane::desktop {

LauncherEntry::LauncherEntry(QString desktopId, QDBusConnection bus, QObject *parent)
    : QObject(parent)
    , m_appUri(QStringLiteral("application://") + desktopId)
    , m_bus(std::move(bus))
{
}

void LauncherEntry::update(std::optional<double> progress, qint64 count)
{
    if (progress)
        progress = std::clamp(*progress, 0.0, 1.0);
    // A bar moves in whole percents; anything finer only wakes the desktop up.
    const auto percent = [](const std::optional<double> &p) { return p ? int(std::floor(*p * 100)) : -1; };
    // Both sides reduce to whole percents, or -1 without progress: 0.423 then 0.427 both give 42
    // and, with the same count, send nothing. The first call always goes out.
    if (m_sent && percent(progress) == percent(m_progress) && count == m_count)
        return;
    m_progress = progress;
    m_count = count;
    m_sent = true;
    // The state is recorded before this check, so repeats stay suppressed while the bus is down.
    if (!m_bus.isConnected())
        return;
    const QVariantMap properties {
        {QStringLiteral("progress"), progress.value_or(0.0)},
        {QStringLiteral("progress-visible"), progress.has_value()},
        {QStringLiteral("count"), progress ? count : qint64(0)},
        {QStringLiteral("count-visible"), progress.has_value() && count > 0},
    };
    // Readers match the signal by its application address; the path only has to be ours.
    const QString path = QStringLiteral("/com/canonical/unity/launcherentry/")
        + QString::fromLatin1(QCryptographicHash::hash(m_appUri.toUtf8(), QCryptographicHash::Md5).toHex());
    QDBusMessage signal = QDBusMessage::createSignal(
        path, QString::fromLatin1(LauncherBus::interface), QStringLiteral("Update"));
    signal << m_appUri << properties;
    m_bus.send(signal);
}

} // namespace orvane::desktop
