/*
 * Turns the service's event and demo film records into screening values, builds image and playlist
 * addresses from a bundle's hosts, and derives a screening's time windows and venue-zone display
 * from its start. parse and demo(record) read JSON through stringAt and parsedURL, so a
 * wrong-typed field becomes absent rather than failing the record; only the checks each one names
 * reject it. The built-in demo is built once on the default bundle and is what bannerURL compares
 * against.
 */
#include "OfflineEventItem.h"

#include <QRegularExpression>

namespace orvane {

namespace {

// A field that is missing or not a string is nothing, so a number where text is expected is
// treated as absent.
std::optional<QString> stringAt(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

// Strict parsing rejects malformed text; the empty check is separate because an empty QUrl is
// still valid.
std::optional<QUrl> parsedURL(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (text.isEmpty() || !url.isValid())
        return std::nullopt;
    return url;
}

// Strips every trailing slash so the joins below add exactly one: a base ending in "//" still
// yields a single separator.
QString originOf(const QUrl &base)
{
    QString origin = base.toString(QUrl::FullyEncoded);
    while (origin.endsWith(u'/'))
        origin.chop(1);
    return origin;
}

} // namespace

std::optional<QUrl> imageURL(const std::optional<QString> &name, int width, const Bundle &bundle)
{
    if (!name || name->isEmpty())
        return std::nullopt;
    // For name "a.png" and width 1600 this is <origin>/a.png?w=1600&auto=format; the name is
    // inserted as it is, unescaped.
    return parsedURL(originOf(bundle.imageBaseURL()) + u'/' + *name + QStringLiteral("?w=")
        + QString::number(width) + QStringLiteral("&auto=format"));
}

std::optional<QUrl> hlsURL(const QString &assetId, const Bundle &bundle)
{
    // The asset id is not checked here: an empty one yields a path that begins with two slashes.
    return parsedURL(originOf(bundle.mediaBaseURL()) + u'/' + assetId + QStringLiteral("/hls/master.m3u8"));
}

std::optional<QUrl> OfflineEventItem::bannerURL(const Bundle &bundle) const
{
    // Only the built-in demo's artwork is known to live on the default host; a demo film record
    // from the service names a picture on the service's own image host.
    if (isDemo() && *this == longQuiet())
        return imageURL(banner, bannerWidth, Bundle());
    return imageURL(banner, bannerWidth, bundle);
}

std::optional<QDateTime> OfflineEventItem::downloadOpens(const QDateTime &now) const
{
    if (isDemo() || !start)
        return std::nullopt;
    // E.g. a start at 20:00 on the 10th opens downloads at 20:00 on the 7th; once that moment is
    // reached or passed the answer is nothing.
    const QDateTime opens = start->addSecs(-downloadLeadSeconds);
    if (opens > now)
        return opens;
    return std::nullopt;
}

std::optional<QDateTime> OfflineEventItem::licenseEnd(const QDateTime &now) const
{
    // A demo's window slides: it is always a week from the now passed in, whatever its start.
    if (isDemo())
        return now.addSecs(demoAvailabilitySeconds);
    if (!start)
        return std::nullopt;
    return start->addSecs(viewingWindowSeconds);
}

QString OfflineEventItem::venueTime(const QDateTime &date, const DateStyle &style) const
{
    if (!timeZone)
        return style.format(date);
    const QTimeZone viewer = style.timeZone.value_or(QTimeZone::systemTimeZone());
    // Offsets, not zone ids, are compared at that date, so a venue in another zone that shares the
    // viewer's offset then is shown in the viewer's style, and a venue that matches the viewer in
    // winter can differ in summer.
    if (timeZone->offsetFromUtc(date) == viewer.offsetFromUtc(date))
        return style.format(date);
    DateStyle venue = style.inZone(*timeZone);
    venue.showsZoneName = true;
    return venue.format(date);
}

OfflineEventItem OfflineEventItem::demo(const QString &assetId, const std::optional<QUrl> &hlsURL,
    const QString &title, const std::optional<QString> &banner)
{
    OfflineEventItem item;
    // The built-in asset maps to the fixed demo id; any other asset gets the prefix, so isDemo
    // holds for both.
    item.id = assetId == QLatin1String(builtInDemo::assetId) ? QString::fromLatin1(builtInDemo::id)
                                                             : QLatin1String(demoPrefix) + assetId;
    item.title = title;
    item.filmTitle = title;
    item.hlsURL = hlsURL;
    item.drmAssetId = assetId;
    item.banner = banner;
    return item;
}

const OfflineEventItem &OfflineEventItem::longQuiet()
{
    // Built once, on first use, from the default bundle, so bannerURL's equality test matches only
    // this exact value.
    static const OfflineEventItem item = demo(QString::fromLatin1(builtInDemo::assetId),
        orvane::hlsURL(QString::fromLatin1(builtInDemo::assetId), Bundle()),
        QString::fromLatin1(builtInDemo::title), QString::fromLatin1(builtInDemo::banner));
    return item;
}

std::optional<OfflineEventItem> OfflineEventItem::demo(const QJsonObject &record, const Bundle &bundle)
{
    const std::optional<QString> assetId = stringAt(record, QStringLiteral("assetId"));
    if (!assetId || assetId->isEmpty())
        return std::nullopt;
    std::optional<QUrl> address;
    // A present but unparsable or empty hlsUrl falls back to the address derived on the given
    // bundle.
    if (const auto text = stringAt(record, QStringLiteral("hlsUrl")))
        address = parsedURL(*text);
    if (!address)
        address = orvane::hlsURL(*assetId, bundle);
    return demo(*assetId, address,
        stringAt(record, QStringLiteral("title")).value_or(QStringLiteral("Demo film")),
        stringAt(record, QStringLiteral("banner")));
}

std::optional<OfflineEventItem> OfflineEventItem::parse(const QJsonObject &event)
{
    const std::optional<QString> id = stringAt(event, QStringLiteral("id"));
    const std::optional<QString> title = stringAt(event, QStringLiteral("title"));
    const QJsonValue releaseValue = event.value(QStringLiteral("release"));
    if (!id || !title || !releaseValue.isObject())
        return std::nullopt;
    const QJsonObject release = releaseValue.toObject();

    OfflineEventItem item;
    item.id = *id;
    item.title = *title;
    // The film's title sits at release.title.title; without it the screening's own title is used.
    item.filmTitle = stringAt(release.value(QStringLiteral("title")).toObject(), QStringLiteral("title"))
                         .value_or(*title);
    item.start = parseDate(event.value(QStringLiteral("start")));
    if (const auto zone = stringAt(event, QStringLiteral("timezone"))) {
        // The zone is named by its IANA id; an unknown id leaves the screening without a zone
        // rather than failing it.
        const QTimeZone timeZone(zone->toUtf8());
        if (timeZone.isValid())
            item.timeZone = timeZone;
    }
    item.slug = stringAt(event, QStringLiteral("slug"));
    // An unparsable address leaves hlsURL empty.
    if (const auto address = stringAt(release, QStringLiteral("hlsUrl")))
        item.hlsURL = parsedURL(*address);
    item.drmAssetId = stringAt(release, QStringLiteral("drmAssetId"));
    item.banner = stringAt(release.value(QStringLiteral("banner")).toObject(), QStringLiteral("filename"));
    return item;
}

std::optional<QDateTime> OfflineEventItem::parseDate(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    static const QRegularExpression internetDateTime(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(Z|([+-])(\d{2}):(\d{2}))$)"));
    const QRegularExpressionMatch match = internetDateTime.match(value.toString());
    if (!match.hasMatch())
        return std::nullopt;
    auto number = [&](int group) { return match.captured(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    // Fraction digits are padded or cut to three: ".5" gives 500 ms, ".123456" gives 123.
    const int milliseconds = match.captured(7).leftJustified(3, u'0').left(3).toInt();
    const QTime time(number(4), number(5), number(6), milliseconds);
    // QDate and QTime reject out-of-range fields such as month 13 or second 60.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    int offsetSeconds = 0;
    if (match.captured(8) != QLatin1String("Z")) {
        // The pattern only checks for two digits, so offsets like +24:00 or -05:60 are refused
        // here.
        if (number(10) > 23 || number(11) > 59)
            return std::nullopt;
        offsetSeconds
            = (number(10) * 3600 + number(11) * 60) * (match.captured(9) == QLatin1String("-") ? -1 : 1);
    }
    // The offset is subtracted to reach UTC: 12:00+02:00 gives offsetSeconds 7200 and 10:00 UTC.
    return QDateTime(date, time, Qt::UTC).addSecs(-offsetSeconds);
}

} // namespace orvane
