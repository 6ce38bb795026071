/*
 * Holds a download record's derived start date, its state names, and the JSON form of the
 * downloads file. `encode` writes each record as an object. It always includes the four required
 * keys, adds optional keys only when set, and stores dates as seconds from the 2001 reference
 * epoch. `decode` parses with a `Reader` per object, which marks any type mismatch in its `ok`
 * flag. A single bad record makes the whole list undecodable, so callers get either every record
 * or none.
 */
#include "DownloadRecord.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace orvane {

namespace {
// 2001-01-01 00:00:00 UTC in Unix seconds.
constexpr qint64 referenceEpoch = 978'307'200;
} // namespace

std::optional<QDateTime> DownloadRecord::screeningStart() const
{
    // The demo never has a screening start, whatever dates it carries.
    if (isDemo())
        return std::nullopt;
    if (eventStart)
        return eventStart;
    // Without an event start, the start is 86,400 seconds (one day) before the viewing window
    // ends.
    if (rentalEnd)
        return rentalEnd->addSecs(-86400);
    return std::nullopt;
}

QString DownloadRecord::stateName(State state)
{
    switch (state) {
    case State::Downloading:
        return QStringLiteral("downloading");
    case State::Downloaded:
        return QStringLiteral("downloaded");
    case State::Failed:
        return QStringLiteral("failed");
    }
    // Every enumerator returns above, so only an out-of-range value cast to `State` reaches here.
    Q_UNREACHABLE();
}

std::optional<DownloadRecord::State> DownloadRecord::stateFromName(const QString &name)
{
    // Reversing through `stateName` keeps the spelling of each state in one place.
    for (const State state : {State::Downloading, State::Downloaded, State::Failed}) {
        if (stateName(state) == name)
            return state;
    }
    return std::nullopt;
}

namespace DownloadRecordJSON {

double encodeDate(const QDateTime &date)
{
    // Milliseconds since 1970 minus the reference epoch, expressed as seconds. For example,
    // 2001-01-02 00:00 UTC encodes as 86400.0, and dates before 2001 come out negative.
    return double(date.toMSecsSinceEpoch() - referenceEpoch * 1000) / 1000.0;
}

QDateTime decodeDate(double seconds)
{
    // Rounds to whole milliseconds so that an encoded date decodes to the same instant, always in
    // UTC.
    return QDateTime::fromMSecsSinceEpoch(
        qint64(std::llround(seconds * 1000.0)) + referenceEpoch * 1000, Qt::UTC);
}

QJsonArray encode(const QList<DownloadRecord> &records)
{
    QJsonArray array;
    for (const DownloadRecord &record : records) {
        // The required keys are written unconditionally, and optional ones below only when
        // present, so an absent key means an unset field.
        QJsonObject object {
            {QStringLiteral("rentalId"), record.rentalId},
            {QStringLiteral("slug"), record.slug},
            {QStringLiteral("title"), record.title},
            {QStringLiteral("state"), DownloadRecord::stateName(record.state)},
        };
        const auto putString = [&](const char *key, const std::optional<QString> &value) {
            if (value)
                object.insert(QLatin1String(key), *value);
        };
        const auto putDate = [&](const char *key, const std::optional<QDateTime> &value) {
            if (value)
                object.insert(QLatin1String(key), encodeDate(*value));
        };
        putString("assetId", record.assetId);
        putDate("rentalEnd", record.rentalEnd);
        putDate("eventStart", record.eventStart);
        putString("userId", record.userId);
        putString("banner", record.banner);
        putString("moviePath", record.moviePath);
        if (record.pausedProgress)
            object.insert(QStringLiteral("pausedProgress"), *record.pausedProgress);
        putDate("startedAt", record.startedAt);
        putDate("notBefore", record.notBefore);
        if (record.peakBitRate)
            object.insert(QStringLiteral("peakBitRate"), *record.peakBitRate);
        if (record.height)
            object.insert(QStringLiteral("height"), *record.height);
        if (record.estimatedBytes)
            object.insert(QStringLiteral("estimatedBytes"), double(*record.estimatedBytes));
        if (record.damagedFiles)
            object.insert(QStringLiteral("damagedFiles"), QJsonArray::fromStringList(*record.damagedFiles));
        array.append(object);
    }
    return array;
}

namespace {

// Reads typed values from one record object. Instead of stopping at the first problem, it clears
// `ok`, so a record is judged once after all its fields are read.
struct Reader
{
    const QJsonObject &object;
    bool ok = true;

    // A missing or non-string value clears `ok` and yields an empty string.
    QString required(const char *key)
    {
        const QJsonValue value = object.value(QLatin1String(key));
        if (!value.isString())
            ok = false;
        return value.toString();
    }
    std::optional<QString> string(const char *key)
    {
        const QJsonValue value = object.value(QLatin1String(key));
        // Absent and null both mean an unset field, which is not an error.
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        if (!value.isString()) {
            ok = false;
            return std::nullopt;
        }
        return value.toString();
    }
    std::optional<double> number(const char *key)
    {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        if (!value.isDouble()) {
            ok = false;
            return std::nullopt;
        }
        return value.toDouble();
    }
    std::optional<QStringList> strings(const char *key)
    {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        QStringList list;
        // Any non-string item clears `ok`; its text is still appended.
        for (const QJsonValue &item : value.toArray()) {
            if (!item.isString())
                ok = false;
            list.append(item.toString());
        }
        if (!value.isArray())
            ok = false;
        return list;
    }
    // Shares `number`'s rules, so a non-numeric date also clears `ok`.
    std::optional<QDateTime> date(const char *key)
    {
        const auto seconds = number(key);
        return seconds ? std::optional(decodeDate(*seconds)) : std::nullopt;
    }
};

} // namespace

std::optional<QList<DownloadRecord>> decode(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // Malformed JSON or a top level other than an array rejects the whole file.
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;

    QList<DownloadRecord> records;
    for (const QJsonValue &item : document.array()) {
        // One entry that is not an object rejects every record.
        if (!item.isObject())
            return std::nullopt;
        const QJsonObject object = item.toObject();
        Reader read {object};
        DownloadRecord record;
        record.rentalId = read.required("rentalId");
        record.slug = read.required("slug");
        record.title = read.required("title");
        // The state is read here but checked with `ok` at the end, so an unknown name rejects the
        // record.
        const auto state = DownloadRecord::stateFromName(read.required("state"));
        record.assetId = read.string("assetId");
        record.rentalEnd = read.date("rentalEnd");
        record.eventStart = read.date("eventStart");
        record.userId = read.string("userId");
        record.banner = read.string("banner");
        record.moviePath = read.string("moviePath");
        record.pausedProgress = read.number("pausedProgress");
        record.startedAt = read.date("startedAt");
        record.notBefore = read.date("notBefore");
        record.peakBitRate = read.number("peakBitRate");
        if (const auto height = read.number("height"))
            record.height = int(*height);
        if (const auto estimated = read.number("estimatedBytes"))
            record.estimatedBytes = qint64(*estimated);
        record.damagedFiles = read.strings("damagedFiles");
        if (!read.ok || !state)
            return std::nullopt;
        record.state = *state;
        records.append(record);
    }
    return records;
}

} // namespace DownloadRecordJSON
} // namespace orvane
