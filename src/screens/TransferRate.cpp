/*
 * Measures one download's speed and remaining time from timestamped samples, then words them for
 * the progress line. add keeps a window a little over ten seconds long. bytesPerSecond and
 * secondsLeft compare only the first and last samples of that window. TransferTexts formats both
 * results in US English number form and joins them with a middle dot.
 */
#include "TransferRate.h"

#include <QLocale>

#include <cmath>

namespace orvane {

void TransferRate::add(double seconds, qint64 bytesReceived, double fraction)
{
    // A download that started again from less (a retry) starts a new measurement.
    if (!m_samples.isEmpty() && bytesReceived < m_samples.last().bytes)
        m_samples.clear();
    m_samples.append({seconds, bytesReceived, fraction});
    // The oldest sample goes only while the second-oldest is already a full window old, so the
    // span stays at or just over ten seconds and two samples remain. Example: samples at 0, 4 and
    // 11, with 14 added: 14 - 4 = 10, so 0 goes; then 14 - 11 = 3 stops.
    while (m_samples.size() > 2 && seconds - m_samples.at(1).seconds >= windowSeconds)
        m_samples.removeFirst();
}

std::optional<double> TransferRate::bytesPerSecond() const
{
    if (m_samples.size() < 2)
        return std::nullopt;
    const Sample &first = m_samples.first();
    const Sample &last = m_samples.last();
    const double span = last.seconds - first.seconds;
    // A span under one second gives no rate rather than a jumpy one.
    if (span < 1)
        return std::nullopt;
    return double(last.bytes - first.bytes) / span;
}

std::optional<double> TransferRate::secondsLeft() const
{
    if (m_samples.size() < 2)
        return std::nullopt;
    const Sample &first = m_samples.first();
    const Sample &last = m_samples.last();
    const double span = last.seconds - first.seconds;
    const double moved = last.fraction - first.fraction;
    // The negated test also rejects a fraction that went backwards and a NaN difference.
    if (span < 1 || !(moved > 0))
        return std::nullopt;
    // Extrapolates linearly: a fraction going from 0.2 to 0.4 over 10 s leaves 0.6, which takes
    // 0.6 × 10 / 0.2 = 30 s.
    return (1 - last.fraction) * span / moved;
}

namespace TransferTexts {

QString rate(double bytesPerSecond)
{
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    if (bytesPerSecond < 1'000'000)
        return english.toString(std::max(1.0, std::round(bytesPerSecond / 1000)), 'f', 0)
            + QStringLiteral(" KB/s");
    const double megabytes = bytesPerSecond / 1'000'000;
    // At 9.95 and above, one decimal would round to "10.0", so whole megabytes follow: 9.94 shows
    // "9.9 MB/s" and 12.4 shows "12 MB/s".
    if (megabytes < 9.95)
        return english.toString(megabytes, 'f', 1) + QStringLiteral(" MB/s");
    return english.toString(std::round(megabytes), 'f', 0) + QStringLiteral(" MB/s");
}

QString timeLeft(double seconds)
{
    if (seconds < 60)
        return QStringLiteral("less than a minute left");
    const double minutes = seconds / 60;
    // From 59.5 minutes on, rounding would say 60, so the hour forms take over.
    if (minutes < 59.5)
        return QStringLiteral("about %1 min left").arg(std::max(1.0, std::round(minutes)));
    // Past an hour, five minutes either way is all a viewer can use.
    const qint64 roundedMinutes = qint64(std::round(minutes / 5)) * 5;
    const qint64 hours = roundedMinutes / 60;
    const qint64 rest = roundedMinutes % 60;
    // Hours alone are rounded from the unrounded minutes: 118 minutes rounds to 120, rest 0, and
    // 118 / 60 = 1.97 shows "about 2 h left".
    if (hours >= 10 || rest == 0)
        return QStringLiteral("about %1 h left").arg(std::round(minutes / 60));
    return QStringLiteral("about %1 h %2 min left").arg(hours).arg(rest);
}

QString line(std::optional<double> bytesPerSecond, std::optional<double> secondsLeft)
{
    QStringList parts;
    // A rate of zero or less is left out rather than shown as "1 KB/s".
    if (bytesPerSecond && *bytesPerSecond > 0)
        parts << rate(*bytesPerSecond);
    if (secondsLeft)
        parts << timeLeft(*secondsLeft);
    return parts.join(QStringLiteral(" \u00B7 "));
}

} // namespace TransferTexts

} // namespace orvane
