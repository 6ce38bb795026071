/*
 * Holds the in-memory data the local REST service answers from, plus the JSON built for each
 * event. The lookups scan their lists linearly and return pointers into them, so a pointer stays
 * usable only while that list is left unchanged. eventJson builds an event's API object from its
 * structured fields, unless a ready-made object overrides them. demoCatalogue assembles fixed
 * accounts, organizations and screenings, placing every time relative to the given `now`.
 */
#include "Catalogue.h"

#include <QJsonArray>

namespace orvane::localservice {

const Account *Catalogue::accountByEmail(const QString &email) const
{
    for (const auto &account : accounts) {
        // The email match ignores case, so a differently capitalised address still finds the
        // account; the first match in list order wins.
        if (account.email.compare(email, Qt::CaseInsensitive) == 0)
            return &account;
    }
    return nullptr;
}

const Account *Catalogue::accountById(const QString &userId) const
{
    for (const auto &account : accounts) {
        // Unlike email, the user id must match exactly, case included.
        if (account.userId == userId)
            return &account;
    }
    return nullptr;
}

const Event *Catalogue::eventById(const QString &id) const
{
    for (const auto &event : events) {
        if (event.id == id)
            return &event;
    }
    return nullptr;
}

const Event *Catalogue::eventBySlug(const QString &slug) const
{
    for (const auto &event : events) {
        // Events without a slug are skipped, so an empty slug never matches an event that simply
        // has none.
        if (!event.slug.isEmpty() && event.slug == slug)
            return &event;
    }
    return nullptr;
}

namespace {

QString isoDate(const QDateTime &date)
{
    // Converted to UTC first, so the served string carries milliseconds and a UTC marker whatever
    // zone the date was built in.
    return date.toUTC().toString(Qt::ISODateWithMs);
}

} // namespace

QJsonObject eventJson(const Event &event)
{
    // An override is served verbatim, with none of the fields below merged in.
    if (event.json)
        return *event.json;
    // The release id is the event id with a "release-" prefix. The release title falls back to the
    // event title when no film title is set.
    QJsonObject release {{"id", QString("release-" + event.id)},
        {"title", QJsonObject {{"title", event.filmTitle.isEmpty() ? event.title : event.filmTitle}}},
        {"type", event.releaseType}};
    if (!event.hlsUrl.isEmpty())
        release["hlsUrl"] = event.hlsUrl;
    if (!event.drmAssetId.isEmpty())
        release["drmAssetId"] = event.drmAssetId;
    if (!event.bannerFilename.isEmpty())
        release["banner"]
            = QJsonObject {{"filename", event.bannerFilename}, {"width", 1600}, {"height", 900}};
    // Optional members (slug, dates, time zone, and the media and banner inside release) are left
    // out rather than sent empty, so clients see their absence.
    QJsonObject json {{"id", event.id}, {"title", event.title}, {"status", event.status},
        {"releaseType", event.releaseType},
        {"organizationIds", QJsonArray::fromStringList(event.organizationIds)}, {"release", release}};
    if (!event.slug.isEmpty())
        json["slug"] = event.slug;
    if (event.start.isValid())
        json["start"] = isoDate(event.start);
    if (event.end.isValid())
        json["end"] = isoDate(event.end);
    if (!event.timeZone.isEmpty())
        json["timezone"] = event.timeZone;
    return json;
}

namespace {

QString masterOf(const QString &assetId)
{
    // For example, "sample-ts" gives "{origin}/media/sample-ts/hls/master.m3u8", with the origin
    // placeholder filled in later.
    return QLatin1String(originPlaceholder) + "/media/" + assetId + "/hls/master.m3u8";
}

QJsonObject storedMediaOf(const QString &assetId)
{
    return {{"drmAssetId", assetId}, {"hlsUrl", masterOf(assetId)}};
}

Event screening(const QString &id, const QString &title, const QString &film, const QDateTime &start,
    const QString &zone, const QStringList &organizations, const QString &banner)
{
    Event event;
    event.id = id;
    event.title = title;
    event.filmTitle = film;
    // Drops the first four characters whatever they are, so "evt-salt-roads" gives the slug
    // "salt-roads".
    event.slug = id.mid(QStringLiteral("evt-").size());
    event.start = start;
    // Every demo screening lasts two hours.
    event.end = start.addSecs(2 * 3600);
    event.timeZone = zone;
    event.organizationIds = organizations;
    event.bannerFilename = banner;
    return event;
}

} // namespace

Catalogue demoCatalogue(const QDateTime &now)
{
    using namespace demo;
    Catalogue catalogue;
    catalogue.organizations
        = {{"org-northlight", "Northlight Film Society"}, {"org-harbour", "Harbour Cinema Club"}};
    catalogue.accounts = {
        {email, password, userId, "Demo Viewer", {"org-northlight", "org-harbour"}},
        {secondEmail, secondPassword, secondUserId, "Second Viewer", {"org-harbour"}},
    };
    // Fractional hours are converted to whole seconds, so hours(-1) is `now` minus 3600 seconds
    // and hours(80) is 288000 seconds ahead.
    const auto hours = [&](double h) { return now.addSecs(qint64(h * 3600)); };

    // Downloads open in about 8 hours; the media address is in the release.
    auto nightHarbour = screening("evt-night-harbour", "Night Harbour: Opening Gala", "Night Harbour",
        hours(80), "America/New_York", {"org-northlight"}, "banner-night-harbour.png");
    nightHarbour.hlsUrl = masterOf(fmp4AssetId);
    nightHarbour.drmAssetId = fmp4AssetId;
    nightHarbour.storedMedia = storedMediaOf(fmp4AssetId);

    // Downloadable now; both organizations list it; no media address, found by slug.
    auto saltRoads = screening("evt-salt-roads", "Salt Roads", "Salt Roads", hours(50), "Europe/Berlin",
        {"org-northlight", "org-harbour"}, "banner-salt-roads.png");
    saltRoads.storedMedia = storedMediaOf(tsAssetId);

    // Started an hour ago; no media address and no stored record: found by the id lookup.
    auto paperMoons = screening("evt-paper-moons", "Paper Moons", "Paper Moons", hours(-1), "Europe/London",
        {"org-harbour"}, "banner-paper-moons.png");
    // Only the id lookup can answer for this event: it has neither release media nor stored media.
    paperMoons.mediaAssetId = aesAssetId;

    // Its viewing window (a day from the start) ended an hour ago; the service still lists it.
    auto lastOrchard = screening("evt-last-orchard", "The Last Orchard", "The Last Orchard", hours(-25),
        "America/Los_Angeles", {"org-northlight"}, "banner-last-orchard.png");
    lastOrchard.hlsUrl = masterOf(fmp4AssetId);
    lastOrchard.drmAssetId = fmp4AssetId;

    // Filtered out by the client's query: a virtual release and a draft.
    auto virtualRelease = screening("evt-stream-only", "Stream Only", "Stream Only", hours(30),
        "Europe/Berlin", {"org-northlight"}, "banner-salt-roads.png");
    virtualRelease.releaseType = "virtual";
    auto draft = screening("evt-draft", "Draft Screening", "Draft", hours(60), "Europe/Berlin",
        {"org-harbour"}, "banner-paper-moons.png");
    // Status overrides the "ACTIVE" default; the release type above overrides "in-person".
    draft.status = "DRAFT";
    // Ended long ago: outside the "afterEnd" bound.
    auto oldScreening = screening("evt-long-gone", "Long Gone", "Long Gone", hours(-24 * 10), "Europe/Berlin",
        {"org-northlight"}, "banner-last-orchard.png");

    catalogue.events
        = {nightHarbour, saltRoads, paperMoons, lastOrchard, virtualRelease, draft, oldScreening};
    // Unlike the screenings, the film record embeds its fields directly rather than going through
    // an Event.
    catalogue.demoFilm = QJsonObject {{"assetId", filmAssetId}, {"hlsUrl", masterOf(filmAssetId)},
        {"title", "The Long Quiet"}, {"banner", filmBanner}};
    // Web sign-in is pinned to the first demo viewer by email, not left to the first-account
    // default.
    catalogue.webSignInEmail = email;
    return catalogue;
}

} // namespace orvane::localservice
