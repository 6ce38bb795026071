#pragma once

#include "Bundle.h"
#include "DateStyle.h"

#include <QDateTime>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QTimeZone>
#include <QUrl>

#include <optional>

namespace orvane {

// One screening (the service calls it an event), as the catalogue lists it.
struct OfflineEventItem
{
    Q_GADGET
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(QString filmTitle MEMBER filmTitle)
    Q_PROPERTY(bool isDemo READ isDemo)
    // Invalid when unknown.
    Q_PROPERTY(QDateTime start READ startValue)
public:
    static constexpr auto demoPrefix = "demo-";
    static constexpr qint64 downloadLeadSeconds = 3 * 24 * 3600;
    static constexpr qint64 viewingWindowSeconds = 24 * 3600;
    static constexpr qint64 demoAvailabilitySeconds = 7 * 24 * 3600;
    static constexpr int bannerWidth = 1600;

    QString id;
    QString title;
    QString filmTitle;
    std::optional<QDateTime> start;
    std::optional<QTimeZone> timeZone;
    std::optional<QString> slug;
    std::optional<QUrl> hlsURL;
    std::optional<QString> drmAssetId;
    // File name of the artwork on the image host.
    std::optional<QString> banner;

    bool isDemo() const { return id.startsWith(QLatin1String(demoPrefix)); }
    QDateTime startValue() const { return start.value_or(QDateTime()); }

    // The artwork's address. A demo item's comes from the default image host, whatever the build
    // is configured with, because the built-in demo's artwork lives there.
    std::optional<QUrl> bannerURL(const Bundle &bundle = Bundle::main()) const;
    // When downloads open (three days before the start), while that is still ahead.
    std::optional<QDateTime> downloadOpens(const QDateTime &now = QDateTime::currentDateTimeUtc()) const;
    // The end of the viewing window: a day after the start; for a demo, always a week from now.
    std::optional<QDateTime> licenseEnd(const QDateTime &now = QDateTime::currentDateTimeUtc()) const;
    // date written in style; in the venue's zone, with its name, when the viewer's zone is offset
    // differently from the venue's on that date.
    QString venueTime(const QDateTime &date, const DateStyle &style) const;

    // A demo screening: "demo-the-long-quiet" for the built-in film's asset, else "demo-" + asset.
    static OfflineEventItem demo(const QString &assetId, const std::optional<QUrl> &hlsURL,
        const QString &title, const std::optional<QString> &banner);
    // The built-in demo screening, on the default media host.
    static const OfflineEventItem &longQuiet();
    // A demo screening from the service's demo film record; nothing without a non-empty "assetId".
    static std::optional<OfflineEventItem> demo(
        const QJsonObject &record, const Bundle &bundle = Bundle::main());

    // A screening from the service's event object; nothing unless "id" and "title" are strings and
    // "release" is an object.
    static std::optional<OfflineEventItem> parse(const QJsonObject &event);
    // An internet date-time, with or without fractional seconds.
    static std::optional<QDateTime> parseDate(const QJsonValue &value);

    bool operator==(const OfflineEventItem &) const = default;
};

// <image host>/<name>?w=<width>&auto=format; nothing for an absent or empty name.
std::optional<QUrl> imageURL(
    const std::optional<QString> &name, int width, const Bundle &bundle = Bundle::main());
// <media host>/<asset id>/hls/master.m3u8.
std::optional<QUrl> hlsURL(const QString &assetId, const Bundle &bundle = Bundle::main());

namespace builtInDemo {
inline constexpr auto assetId = "0b7d6c3e-5a1f-4e2b-9c8d-7f6e5d4c3b2a";
inline constexpr auto banner = "6c1e9a47-2d3b-4f58-8e0a-93b1c7d2e5f4.png";
inline constexpr auto id = "demo-the-long-quiet";
inline constexpr auto title = "The Long Quiet";
} // namespace builtInDemo

} // namespace orvane

Q_DECLARE_METATYPE(orvane::OfflineEventItem)
