// The screening service's REST API: sign-in, the account, the catalogue and the media lookups.

#include "Jwt.h"
#include "ServiceImpl.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace orvane::localservice {

namespace {

// Compares digests so the time taken says nothing about where the texts differ.
bool samePassword(const QString &given, const QString &stored)
{
    // Hashing first gives two 32-byte digests whatever the password lengths, so the loop always
    // runs the same number of steps; OR-ing the XORs leaves zero only when every byte matches.
    const auto a = QCryptographicHash::hash(given.toUtf8(), QCryptographicHash::Sha256);
    const auto b = QCryptographicHash::hash(stored.toUtf8(), QCryptographicHash::Sha256);
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

QString randomToken()
{
    QByteArray bytes(32, Qt::Uninitialized);
    // Fills the 32 bytes as eight 32-bit words; unpadded base64url turns them into a 43-character
    // token.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Lists the account's organizations in the account's own order; an id the catalogue does not know
// still appears, with no name.
QJsonArray organizationsOf(const Catalogue &catalogue, const Account &account)
{
    QJsonArray list;
    for (const auto &id : account.organizationIds) {
        QJsonObject organization {{"id", id}};
        for (const auto &known : catalogue.organizations) {
            if (known.id == id)
                organization["name"] = known.name;
        }
        list.append(organization);
    }
    return list;
}

// True when any of the event's organizations is one of the account's; an event with no
// organizations matches no one.
bool sharesOrganization(const Account &account, const Event &event)
{
    return std::any_of(event.organizationIds.begin(), event.organizationIds.end(),
        [&](const QString &id) { return account.organizationIds.contains(id); });
}

std::optional<QDateTime> parseIsoDate(const QString &text)
{
    // Tries the form with milliseconds first, then the one without.
    auto date = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!date.isValid())
        date = QDateTime::fromString(text, Qt::ISODate);
    // A bare date parses too, but the filter needs an instant.
    if (!date.isValid() || !text.contains(u'T'))
        return std::nullopt;
    return date;
}

} // namespace

void LocalService::Impl::installRestApi()
{
    auto &svr = *server;

    svr.Post("/auth/login", [this](const httplib::Request &req, httplib::Response &res) {
        QJsonParseError parseError;
        // An unparsable body, or a top-level value that is not an object, is a 400 before any
        // field is read.
        const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
            sendError(req, res, 400, QStringLiteral("Malformed JSON body"));
            return;
        }
        const auto body = document.object();
        QJsonArray problems;
        // The email only has to be a non-empty string; problems from both fields are returned
        // together in one 400.
        if (!body.value("email").isString() || body.value("email").toString().isEmpty())
            problems.append(QStringLiteral("email must be an email"));
        if (!body.value("password").isString() || body.value("password").toString().isEmpty())
            problems.append(QStringLiteral("password should not be empty"));
        if (!problems.isEmpty()) {
            sendError(req, res, 400, problems);
            return;
        }
        const auto email = body.value("email").toString();
        // Failures are counted under the lower-cased address, so addresses differing only in case
        // share one limit; the account lookup gets the address as typed.
        const auto key = email.toLower();
        const auto now = QDateTime::currentDateTimeUtc();

        std::optional<Account> account;
        qint64 retryAfter = -1;
        {
            std::lock_guard lock(mutex);
            auto &failures = loginFailures[key];
            // Failures are appended in time order, so dropping from the front until one is younger
            // than the window keeps exactly the recent ones.
            while (!failures.empty() && failures.front().secsTo(now) >= options.loginFailureWindow.count())
                failures.pop_front();
            // While locked out the password is not checked and no failure is added, so further
            // attempts do not extend the lock.
            if (qsizetype(failures.size()) >= options.loginFailureLimit) {
                // Time until the oldest failure leaves the window: with a 60 s window and the
                // oldest 20.4 s old, 60000 - 20400 = 39600 ms, rounded up to 40 s; the floor of 1
                // keeps a wait that rounds to 0 from telling the client to retry at once.
                const auto waitMs = options.loginFailureWindow.count() * 1000 - failures.front().msecsTo(now);
                retryAfter = std::max<qint64>(1, qint64(std::ceil(waitMs / 1000.0)));
            } else {
                const auto *known = catalogue.accountByEmail(email);
                // A success clears the history; an unknown address and a wrong password both count
                // as a failure.
                if (known && samePassword(body.value("password").toString(), known->password)) {
                    account = *known;
                    failures.clear();
                } else {
                    failures.push_back(now);
                }
            }
        }
        // retryAfter stays -1 unless the limit was hit, and the 429 is sent only after the lock is
        // released.
        if (retryAfter >= 0) {
            res.set_header("Retry-After", std::to_string(retryAfter));
            sendJson(req, res, 429,
                QJsonObject {{"statusCode", 429},
                    {"message", QStringLiteral("Too many sign-in attempts. Try again later.")},
                    {"retryAfter", retryAfter}});
            return;
        }
        if (!account) {
            sendError(req, res, 401, QStringLiteral("Invalid email or password"));
            return;
        }
        const auto expiry = now.addSecs(options.tokenLifetime.count());
        // iat and exp are whole seconds since the epoch; exp is now plus the configured token
        // lifetime.
        QJsonObject claims {{"userId", account->userId}, {"email", account->email},
            {"iat", now.toSecsSinceEpoch()}, {"exp", expiry.toSecsSinceEpoch()}};
        sendJson(req, res, 200,
            QJsonObject {{"accessToken", QString::fromLatin1(jwt::sign(claims, options.jwtSecret))},
                {"refreshToken", randomToken()},
                {"user",
                    QJsonObject {
                        {"id", account->userId}, {"email", account->email}, {"name", account->name}}}});
    });

    svr.Get("/auth/me", [this](const httplib::Request &req, httplib::Response &res) {
        const auto account = authorize(req, res);
        if (!account)
            return;
        QJsonArray organizations;
        {
            std::lock_guard lock(mutex);
            // authorize returned an Account by value, but the catalogue is shared, so the
            // organization names are looked up under the mutex.
            organizations = organizationsOf(catalogue, *account);
        }
        sendJson(req, res, 200,
            QJsonObject {{"id", account->userId}, {"email", account->email}, {"name", account->name},
                {"organizations", organizations}});
    });

    // The web sign-in: a real service shows the provider's consent screen here; this one signs in
    // the configured account at once and hands its token to the app's address scheme.
    svr.Get(R"(/auth/([^/]+))", [this](const httplib::Request &req, httplib::Response &res) {
        const auto provider = qs(req.matches[1]);
        if (provider != QLatin1String("google") && provider != QLatin1String("facebook")) {
            sendError(req, res, 404, QStringLiteral("Unknown sign-in provider"));
            return;
        }
        if (req.get_param_value("app") != "offline-player") {
            sendError(req, res, 400, QStringLiteral("Unknown app"));
            return;
        }
        QString userId;
        {
            std::lock_guard lock(mutex);
            // With no configured web sign-in address the first account is used; a configured
            // address that matches no account, or an empty account list, leaves userId empty and
            // gives 404.
            const auto *account = catalogue.webSignInEmail.isEmpty()
                ? (catalogue.accounts.isEmpty() ? nullptr : &catalogue.accounts.first())
                : catalogue.accountByEmail(catalogue.webSignInEmail);
            if (account)
                userId = account->userId;
        }
        if (userId.isEmpty()) {
            sendError(req, res, 404, QStringLiteral("No account for the web sign-in"));
            return;
        }
        // This token carries only userId, iat and exp, unlike the one from /auth/login, which also
        // carries the email.
        const auto token = QString::fromLatin1(
            jwt::sign(QJsonObject {{"userId", userId}, {"iat", QDateTime::currentSecsSinceEpoch()},
                          {"exp",
                              QDateTime::currentDateTimeUtc()
                                  .addSecs(options.tokenLifetime.count())
                                  .toSecsSinceEpoch()}},
                options.jwtSecret));
        const QString callback = QStringLiteral("orvane-offline-player://auth?jwt=") + token;
        res.set_header("Location", callback.toStdString());
        res.set_header("Cache-Control", "no-store");
        res.status = 302;
        // Ranges are dropped so a Range header cannot cut this page into a partial answer.
        dropRanges(req);
        // Provider and callback are HTML-escaped because both end up inside markup, the callback
        // inside an attribute.
        sendBytes(res,
            QStringLiteral("<!doctype html><title>Signed in</title><p>Signed in with %1. "
                           "<a href=\"%2\">Return to the app</a>.</p>\n")
                .arg(provider.toHtmlEscaped(), callback.toHtmlEscaped())
                .toUtf8(),
            "text/html; charset=utf-8");
    });

    svr.Get(R"(/events/organization/([^/]+))", [this](const httplib::Request &req, httplib::Response &res) {
        const auto account = authorize(req, res);
        if (!account)
            return;
        const auto organizationId = qs(req.matches[1]);
        QJsonArray problems;
        // take defaults to 20; a present value must parse as an integer from 1 to 100, so take=0
        // or take=abc is a 400.
        int take = 20;
        if (req.has_param("take")) {
            bool ok = false;
            take = qs(req.get_param_value("take")).toInt(&ok);
            if (!ok || take < 1 || take > 100)
                problems.append(QStringLiteral("take must be an integer from 1 to 100"));
        }
        std::optional<QDateTime> afterEnd;
        if (req.has_param("afterEnd")) {
            afterEnd = parseIsoDate(qs(req.get_param_value("afterEnd")));
            if (!afterEnd)
                problems.append(QStringLiteral("afterEnd must be a valid ISO 8601 date string"));
        }
        if (!problems.isEmpty()) {
            sendError(req, res, 400, problems);
            return;
        }
        // An absent parameter reads as an empty string, which turns that filter off.
        const auto releaseType = qs(req.get_param_value("releaseType"));
        const auto status = qs(req.get_param_value("status"));

        QList<Event> events;
        {
            std::lock_guard lock(mutex);
            const bool known = std::any_of(catalogue.organizations.begin(), catalogue.organizations.end(),
                [&](const Organization &o) { return o.id == organizationId; });
            // Membership is checked before any filtering: a non-member gets 403 for an
            // organization that exists and 404 for one that does not.
            if (!account->organizationIds.contains(organizationId)) {
                if (known)
                    sendError(req, res, 403, QStringLiteral("You are not a member of this organization"));
                else
                    sendError(req, res, 404, QStringLiteral("Organization not found"));
                return;
            }
            for (const auto &event : catalogue.events) {
                if (!event.organizationIds.contains(organizationId))
                    continue;
                if (!releaseType.isEmpty() && event.releaseType != releaseType)
                    continue;
                if (!status.isEmpty() && event.status != status)
                    continue;
                // An event without an end is judged by its start; with afterEnd set, only events
                // ending strictly after it stay, and one with neither date is dropped.
                const auto end = event.end.isValid() ? event.end : event.start;
                if (afterEnd && (!end.isValid() || end <= *afterEnd))
                    continue;
                events.append(event);
            }
        }
        // Events with a valid start come first, earliest first, ahead of those without one;
        // stable_sort keeps equal starts in catalogue order.
        std::stable_sort(events.begin(), events.end(), [](const Event &a, const Event &b) {
            if (a.start.isValid() != b.start.isValid())
                return a.start.isValid();
            return a.start < b.start;
        });
        // total counts every match before take trims the list: 25 matches with take 20 give 20
        // items and total 25.
        const auto total = events.size();
        QJsonArray items;
        for (const auto &event : events.mid(0, take))
            items.append(eventJson(event));
        sendJson(req, res, 200, QJsonObject {{"items", items}, {"total", int(total)}, {"take", take}});
    });

    // The media stored for a screening, by its slug.
    svr.Get(R"(/events/offline-player/([^/]+))", [this](const httplib::Request &req, httplib::Response &res) {
        const auto account = authorize(req, res);
        if (!account)
            return;
        QJsonObject record;
        {
            std::lock_guard lock(mutex);
            const auto *event = catalogue.eventBySlug(qs(req.matches[1]));
            // An event outside the account's organizations answers the same 404 as a missing one.
            if (event && sharesOrganization(*account, *event))
                record = event->storedMedia;
        }
        if (record.isEmpty()) {
            sendError(req, res, 404, QStringLiteral("No offline media for this event"));
            return;
        }
        sendJson(req, res, 200, record);
    });

    // The second lookup, by screening id: the film's asset id.
    svr.Get(R"(/events/([^/]+)/offline-media)", [this](const httplib::Request &req, httplib::Response &res) {
        const auto account = authorize(req, res);
        if (!account)
            return;
        const auto eventId = qs(req.matches[1]);
        QString assetId;
        {
            std::lock_guard lock(mutex);
            // Looked up by id, unlike the slug route above; the answer names the asset drmAssetId.
            const auto *event = catalogue.eventById(eventId);
            if (event && sharesOrganization(*account, *event))
                assetId = event->mediaAssetId;
        }
        if (assetId.isEmpty()) {
            sendError(req, res, 404, QStringLiteral("No offline media for this event"));
            return;
        }
        sendJson(req, res, 200, QJsonObject {{"eventId", eventId}, {"drmAssetId", assetId}});
    });

    // The demo film record; public, like the film itself.
    svr.Get("/films/demo", [this](const httplib::Request &req, httplib::Response &res) {
        // No authorize call here: the record is copied under the mutex and served to anyone, with
        // 404 only when the catalogue holds none.
        QJsonObject record;
        {
            std::lock_guard lock(mutex);
            record = catalogue.demoFilm;
        }
        if (record.isEmpty()) {
            sendError(req, res, 404, QStringLiteral("No demo film"));
            return;
        }
        sendJson(req, res, 200, record);
    });
}

} // namespace orvane::localservice
