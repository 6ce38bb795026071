// The screenings catalogue: the viewer's organizations and their screenings, the per-viewer
// cache that shows the list offline, and the demo screening.
#include "CacheFile.h"
#include "OrvaneAPI.h"
#include "ServiceLogging.h"
#include "Transport.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <QSet>
#include <algorithm>

namespace orvane {

namespace {

// Names passed to cacheURL, cachedRaw and cacheRaw; the screenings list and the demo each have
// their own file.
const QString eventsCache = QStringLiteral("events");
const QString demoCache = QStringLiteral("demo");

// A transport failure or a session change falls back to the cached list. Any other APIError or
// exception is passed on to the caller.
bool fallsBackToCache(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const NetworkError &) {
        return true;
    } catch (const APIError &apiError) {
        return apiError.kind() == APIError::Kind::sessionChanged;
    } catch (...) {
    }
    return false;
}

} // namespace

QString OrvaneAPI::afterEndBound(const QDateTime &now)
{
    // Reaches back one viewing window before now, so events that ended within that window are
    // still fetched. Written as UTC ISO text.
    return now.toUTC().addSecs(-OfflineEventItem::viewingWindowSeconds).toString(Qt::ISODate);
}

OfflineEventItem OrvaneAPI::initialDemo() const
{
    const std::optional<QJsonDocument> cached = cachefile::read(cacheURL(demoCache));
    if (cached && cached->isObject()) {
        // A cached demo that parses is used; otherwise longQuiet.
        if (auto item = OfflineEventItem::demo(cached->object(), m_bundle))
            return *item;
    }
    return OfflineEventItem::longQuiet();
}

QCoro::Task<QList<OfflineEventItem>> OrvaneAPI::myOfflineEvents()
{
    // With an expired session no request is made, and the cached list is returned as it is.
    if (isSessionExpired())
        co_return cachedOfflineEvents();
    // The QPointer turns null if this object is destroyed while the coroutine waits; after that no
    // member may be touched.
    QPointer<OrvaneAPI> self(this);
    std::exception_ptr failure;
    // Cleared before each fetch; only a network failure that falls back to the cache sets it
    // again.
    m_offlineListShown = false;
    try {
        co_return co_await fetchOfflineEvents();
    } catch (...) {
        failure = std::current_exception();
    }
    // The object is gone or the error does not fall back: the caller gets the original failure.
    if (!self || !fallsBackToCache(failure))
        std::rethrow_exception(failure);
    try {
        // Thrown again only to tell a network failure from a session change; only the former marks
        // the list as shown from the cache.
        std::rethrow_exception(failure);
    } catch (const NetworkError &) {
        m_offlineListShown = true;
    } catch (...) {
    }
    co_return cachedOfflineEvents();
}

QList<OfflineEventItem> OrvaneAPI::cachedOfflineEvents()
{
    return parseEvents(cachedRaw(eventsCache));
}

QCoro::Task<QList<OfflineEventItem>> OrvaneAPI::fetchOfflineEvents()
{
    QPointer<OrvaneAPI> self(this);
    const QJsonValue accountValue = co_await getJSON(QStringLiteral("auth/me"));
    // Destruction during the request surfaces as sessionChanged, which myOfflineEvents then passes
    // on because self is null.
    if (!self)
        throw APIError::sessionChanged();
    const QJsonObject account = accountValue.toObject();

    // An email from the account is stored only when none is known yet, and persistSession follows
    // right after it.
    if (!m_email) {
        const QJsonValue email = account.value(QStringLiteral("email"));
        if (email.isString()) {
            setEmail(email.toString());
            persistSession();
        }
    }

    QStringList organizationIds;
    // Organizations without a string id are skipped.
    for (const QJsonValue &organization : account.value(QStringLiteral("organizations")).toArray()) {
        const QJsonValue id = organization.toObject().value(QStringLiteral("id"));
        if (id.isString())
            organizationIds << id.toString();
    }
    QueryItems window;
    window.append({QStringLiteral("take"), QStringLiteral("50")});
    window.append({QStringLiteral("releaseType"), QStringLiteral("in-person")});
    window.append({QStringLiteral("status"), QStringLiteral("ACTIVE")});
    window.append({QStringLiteral("afterEnd"), afterEndBound(QDateTime::currentDateTimeUtc())});

    QList<QJsonObject> merged;
    QSet<QString> seen;
    // Organizations are asked one after another with the same query. An event id already seen is
    // dropped, so the first organization that lists an event keeps it.
    for (const QString &organizationId : std::as_const(organizationIds)) {
        // A named path: g++ 12 destroys a temporary argument of a coroutine call inside co_await twice.
        const QString path
            = QStringLiteral("events/organization/") + transport::pathComponent(organizationId);
        const QJsonValue answer = co_await getJSON(path, window);
        if (!self)
            throw APIError::sessionChanged();
        const QJsonValue items = answer.toObject().value(QStringLiteral("items"));
        // An answer without an items array adds nothing for that organization.
        if (!items.isArray())
            continue;
        // Whatever is not an event object is skipped; the rest of the answer stands.
        for (const QJsonValue &value : items.toArray()) {
            if (!value.isObject())
                continue;
            const QJsonObject event = value.toObject();
            const QJsonValue id = event.value(QStringLiteral("id"));
            if (!id.isString() || seen.contains(id.toString()))
                continue;
            seen.insert(id.toString());
            merged << event;
        }
    }
    // The merged raw objects are cached, so the offline list goes through the same parseEvents; an
    // empty merge caches an empty list.
    cacheRaw(merged, eventsCache);
    co_return parseEvents(merged);
}

QList<OfflineEventItem> OrvaneAPI::parseEvents(const QList<QJsonObject> &events)
{
    const QMap<QString, FilmMedia> media = cachedMedia();
    // Rebuilt on every parse, from the media cache as it stands now.
    m_guessedMediaIds.clear();
    for (auto it = media.begin(); it != media.end(); ++it) {
        if (it->isGuessed)
            m_guessedMediaIds.insert(it.key());
    }

    QList<OfflineEventItem> items;
    for (const QJsonObject &event : events) {
        std::optional<OfflineEventItem> item = OfflineEventItem::parse(event);
        // Events that OfflineEventItem::parse rejects are dropped.
        if (!item)
            continue;
        // Cached media for the event's id fills in its HLS URL and DRM asset id.
        if (const auto known = media.find(item->id); known != media.end()) {
            item->hlsURL = known->hlsURL;
            item->drmAssetId = known->assetId;
        }
        items << *item;
    }
    // Stable sort: dated events first in start order, then undated ones in fetched order. Two
    // undated events compare false both ways, so they keep their places.
    std::stable_sort(items.begin(), items.end(), [](const OfflineEventItem &a, const OfflineEventItem &b) {
        if (!a.start || !b.start)
            return a.start.has_value() && !b.start.has_value();
        return *a.start < *b.start;
    });
    return items;
}

QCoro::Task<> OrvaneAPI::refreshDemo()
{
    // With an expired session the current demo is kept untouched.
    if (isSessionExpired())
        co_return;
    QPointer<OrvaneAPI> self(this);
    QJsonValue answer;
    try {
        answer = co_await getJSON(QStringLiteral("films/demo"));
    } catch (const std::exception &error) {
        qCInfo(lcService) << "The demo film stays as it is:" << error.what();
        co_return;
    }
    if (!self || !answer.isObject())
        co_return;
    const std::optional<OfflineEventItem> item = OfflineEventItem::demo(answer.toObject(), m_bundle);
    if (!item)
        co_return;
    // demoChanged fires only on a real difference, but m_demo is always replaced and the cache
    // rewritten.
    const bool changed = !(m_demo == *item);
    m_demo = *item;
    if (changed)
        Q_EMIT demoChanged();
    // The raw answer is cached, so initialDemo parses it with the same OfflineEventItem::demo at
    // the next start.
    cachefile::write(cacheURL(demoCache), QJsonDocument(answer.toObject()).toJson(QJsonDocument::Compact));
}

} // namespace orvane
