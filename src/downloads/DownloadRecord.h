#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace orvane {

// The persisted description of one download, keyed by rentalId.
struct DownloadRecord
{
    enum class State { Downloading, Downloaded, Failed };

    QString rentalId;
    QString slug;
    QString title;
    std::optional<QString> assetId;
    std::optional<QDateTime> rentalEnd;
    std::optional<QDateTime> eventStart;
    std::optional<QString> userId;
    std::optional<QString> banner;
    std::optional<QString> moviePath;
    State state = State::Downloading;
    std::optional<double> pausedProgress;
    std::optional<QDateTime> startedAt;
    // A download held until its window opens: the service starts it then.
    std::optional<QDateTime> notBefore;
    // The quality chosen for it, so that a retry asks for the same variant (and goes on in what
    // arrived); none: the highest.
    std::optional<double> peakBitRate;
    std::optional<int> height;
    // The chosen quality's estimate of the whole download: what it will take on disk while the
    // service does not know the size yet.
    std::optional<qint64> estimatedBytes;
    // Set when playing found the package damaged: the files (as its manifest names them) that are
    // not what was downloaded; empty when the film could not be read to its end but no file
    // could be named. Cleared by a repair that completes.
    std::optional<QStringList> damagedFiles;

    bool isDamaged() const { return damagedFiles.has_value(); }
    bool isDemo() const { return rentalId.startsWith(QLatin1String("demo-")); }
    // The start shown and reported for the download: none for the demo; else the event start;
    // else one day before the end of the viewing window.
    std::optional<QDateTime> screeningStart() const;

    bool operator==(const DownloadRecord &) const = default;

    static QString stateName(State state);
    static std::optional<State> stateFromName(const QString &name);
};

// The downloads file: a JSON array of records, dates as seconds since 2001-01-01 UTC.
namespace DownloadRecordJSON {
double encodeDate(const QDateTime &date);
QDateTime decodeDate(double seconds);

QJsonArray encode(const QList<DownloadRecord> &records);
// None when any record lacks a required key, has a value of the wrong type or an unknown state.
std::optional<QList<DownloadRecord>> decode(const QByteArray &json);
} // namespace DownloadRecordJSON

} // namespace orvane
