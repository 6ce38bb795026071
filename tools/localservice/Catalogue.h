#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace orvane::localservice {

// A viewer who can sign in. Passwords live only in memory, as fixtures.
struct Account
{
    QString email;
    QString password;
    QString userId;
    QString name;
    QStringList organizationIds;
};

struct Organization
{
    QString id;
    QString name;
};

// One screening as the service stores it. The JSON the API serves is built from these fields;
// `json`, when set, is served instead (as is), so tests can hand out malformed events while the
// filters still work on the structured fields.
struct Event
{
    QString id;
    QString title;
    QString filmTitle;
    QString slug;
    QDateTime start;
    QDateTime end;
    QString timeZone;
    QString status = QStringLiteral("ACTIVE");
    QString releaseType = QStringLiteral("in-person");
    QStringList organizationIds;

    // Media in the event's release; empty leaves the member out.
    QString hlsUrl;
    QString drmAssetId;
    QString bannerFilename;

    // The answer of the lookup by slug; empty gives 404.
    QJsonObject storedMedia;
    // The answer of the lookup by screening id: the film's asset id; empty gives 404.
    QString mediaAssetId;

    std::optional<QJsonObject> json;
};

// Everything the REST API answers from. Plain data: tests build their own.
struct Catalogue
{
    QList<Account> accounts;
    QList<Organization> organizations;
    QList<Event> events;
    // The demo film record; empty gives 404.
    QJsonObject demoFilm;
    // The account the web sign-in hands a token for; empty means the first account.
    QString webSignInEmail;

    const Account *accountByEmail(const QString &email) const;
    const Account *accountById(const QString &userId) const;
    const Event *eventById(const QString &id) const;
    const Event *eventBySlug(const QString &slug) const;
};

// The fixed identities of the demo data, for tests that want to refer to them.
namespace demo {
inline constexpr auto email = "viewer@orvane.test";
inline constexpr auto password = "screening-night";
inline constexpr auto userId = "user-demo-1";
inline constexpr auto secondEmail = "second@orvane.test";
inline constexpr auto secondPassword = "second-night";
inline constexpr auto secondUserId = "user-demo-2";
inline constexpr auto filmAssetId = "0b7d6c3e-5a1f-4e2b-9c8d-7f6e5d4c3b2a";
inline constexpr auto filmBanner = "6c1e9a47-2d3b-4f58-8e0a-93b1c7d2e5f4.png";
inline constexpr auto fmp4AssetId = "sample-fmp4";
inline constexpr auto tsAssetId = "sample-ts";
inline constexpr auto aesAssetId = "sample-aes";
} // namespace demo

// Served strings may name the service's own address as "{origin}" (http://127.0.0.1:PORT), so a
// catalogue can be built before the port is known.
inline constexpr auto originPlaceholder = "{origin}";

// The demo accounts and catalogue, placed relative to `now`.
Catalogue demoCatalogue(const QDateTime &now);

// The event object the API serves for an event.
QJsonObject eventJson(const Event &event);

} // namespace orvane::localservice
