#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace orvane {

// How fast one download moves: bytes and fraction sampled over time, the rate taken over the
// last ten seconds so that one slow or quick second does not make the line jump.
class TransferRate
{
public:
    static constexpr double windowSeconds = 10;

    // A sample at a time in seconds (on any clock that only moves forward).
    void add(double seconds, qint64 bytesReceived, double fraction);
    void clear() { m_samples.clear(); }

    // Bytes per second over the window; none until two samples a second apart.
    std::optional<double> bytesPerSecond() const;
    // Seconds until the fraction reaches 1 at the window's pace; none when it does not move.
    std::optional<double> secondsLeft() const;

private:
    struct Sample
    {
        double seconds;
        qint64 bytes;
        double fraction;
    };
    QList<Sample> m_samples;
};

namespace TransferTexts {
// "850 KB/s", "3.2 MB/s", "12 MB/s": one decimal only where it says something.
QString rate(double bytesPerSecond);
// "less than a minute left", "about 4 min left", "about 1 h 20 min left", "about 11 h left".
QString timeLeft(double seconds);
// "3.2 MB/s · about 4 min left", either part alone, or empty when neither is known.
QString line(std::optional<double> bytesPerSecond, std::optional<double> secondsLeft);
} // namespace TransferTexts

} // namespace orvane
