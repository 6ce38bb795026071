// Finding a screening's film media: the service's record for its slug, a second lookup by the
// screening's id, and the per-viewer table that remembers what was found.
#include "CacheFile.h"
#include "OrvaneAPI.h"
#include "ServiceLogging.h"
#include "Transport.h"

#include <QJsonDocument>

namespace orvane {

namespace {

// Base name of the per-viewer media table; viewerCacheName turns it into the file name of the
// signed-in viewer's own table, and without a viewer there is no name.
const QString mediaCache = QStringLiteral("media");

// Errors that mean "the service has nothing for this": the lookup goes on without it. A rejected
// token, a changed session and the transport's failures are the caller's to handle.
bool meansNoMedia(const APIError &error)
{
    // Every other kind counts as no media; storedMedia and assetIdForScreening rethrow just these
    // two, and anything that is not an APIError passes through uncaught.
    return error.kind() != APIError::Kind::unauthorized && error.kind() != APIError::Kind::sessionChanged;
}

} // namespace

std::optional<QUrl> OrvaneAPI::hlsURL(const QString &assetId) const
{
    return orvane::hlsURL(assetId, m_bundle);
}

// Reads the viewer's table, keyed by screening id; with no viewer, no file, or a document that is
// not a JSON object, the table is empty. An entry of any other shape is skipped on its own rather
// than failing the whole table.
QMap<QString, FilmMedia> OrvaneAPI::cachedMedia() const
{
    const std::optional<QString> name = viewerCacheName(mediaCache);
    if (!name)
        return {};
    const std::optional<QJsonDocument> document = cachefile::read(cacheURL(*name));
    if (!document || !document->isObject())
        return {};
    QMap<QString, FilmMedia> table;
    const QJsonObject members = document->object();
    for (auto it = members.begin(); it != members.end(); ++it) {
        const QJsonValue value = it.value();
        if (value.isString()) {
            // The older, plain form held only the asset id.
            table.insert(it.key(), FilmMedia {value.toString(), hlsURL(value.toString()), true});
            continue;
        }
        if (!value.isObject())
            continue;
        const QJsonObject entry = value.toObject();
        const bool allStrings
            = std::all_of(entry.begin(), entry.end(), [](const QJsonValue &v) { return v.isString(); });
        // An entry with any non-string member or no assetId is dropped, e.g. {"assetId": 5} or an
        // object holding only "hlsUrl".
        if (!allStrings || !entry.contains(QStringLiteral("assetId")))
            continue;
        const QString assetId = entry.value(QStringLiteral("assetId")).toString();
        std::optional<QUrl> address;
        if (entry.contains(QStringLiteral("hlsUrl"))) {
            const QUrl url(entry.value(QStringLiteral("hlsUrl")).toString(), QUrl::StrictMode);
            if (url.isValid() && !url.isEmpty())
                address = url;
        }
        // A stored address that is missing or fails strict parsing is rebuilt from the asset id;
        // the entry still counts as confirmed, and the rebuilt address can itself be nothing.
        table.insert(it.key(), FilmMedia {assetId, address ? address : hlsURL(assetId), false});
    }
    return table;
}

// Writes the whole table over the viewer's file. isGuessed is not written, so each entry read back
// through cachedMedia counts as confirmed. Without a viewer nothing is written.
void OrvaneAPI::cacheMedia(const QMap<QString, FilmMedia> &table)
{
    const std::optional<QString> name = viewerCacheName(mediaCache);
    if (!name)
        return;
    QJsonObject members;
    for (auto it = table.begin(); it != table.end(); ++it) {
        QJsonObject entry {{QStringLiteral("assetId"), it->assetId}};
        if (it->hlsURL)
            entry.insert(QStringLiteral("hlsUrl"), it->hlsURL->toString(QUrl::FullyEncoded));
        members.insert(it.key(), entry);
    }
    cachefile::write(cacheURL(*name), QJsonDocument(members).toJson(QJsonDocument::Compact));
}

void OrvaneAPI::recordMedia(const QString &screeningId, const FilmMedia &media)
{
    // Read, change and write with no wait in between, so lookups running side by side for other
    // screenings never overwrite each other's entries.
    QMap<QString, FilmMedia> table = cachedMedia();
    // Stored as confirmed whatever media.isGuessed says, and the screening leaves the guessed set
    // below.
    table.insert(screeningId, FilmMedia {media.assetId, media.hlsURL, false});
    cacheMedia(table);
    m_guessedMediaIds.remove(screeningId);
}

// The service's media record for a slug. Both drmAssetId and hlsUrl must be strings, and the
// address must parse strictly to a non-empty URL, or the answer is nothing. An empty asset id
// string is accepted here.
QCoro::Task<std::optional<FilmMedia>> OrvaneAPI::storedMedia(QString slug)
{
    QJsonValue answer;
    try {
        // A named path: g++ 12 destroys a temporary argument of a coroutine call inside co_await twice.
        const QString path = QStringLiteral("events/offline-player/") + transport::pathComponent(slug);
        answer = co_await getJSON(path);
    } catch (const APIError &error) {
        if (meansNoMedia(error))
            co_return std::nullopt;
        throw;
    }
    const QJsonObject record = answer.toObject();
    const QJsonValue assetId = record.value(QStringLiteral("drmAssetId"));
    const QJsonValue address = record.value(QStringLiteral("hlsUrl"));
    if (!assetId.isString() || !address.isString())
        co_return std::nullopt;
    const QUrl url(address.toString(), QUrl::StrictMode);
    if (!url.isValid() || url.isEmpty())
        co_return std::nullopt;
    co_return FilmMedia {assetId.toString(), url, false};
}

// The asset id for a screening id; a missing, non-string or empty drmAssetId gives nothing, and
// resolveMedia then derives the address from the id.
QCoro::Task<std::optional<QString>> OrvaneAPI::assetIdForScreening(QString screeningId)
{
    QJsonValue answer;
    try {
        const QString path = QStringLiteral("events/") + transport::pathComponent(screeningId)
            + QStringLiteral("/offline-media");
        answer = co_await getJSON(path);
    } catch (const APIError &error) {
        if (meansNoMedia(error))
            co_return std::nullopt;
        throw;
    }
    const QJsonValue assetId = answer.toObject().value(QStringLiteral("drmAssetId"));
    if (!assetId.isString() || assetId.toString().isEmpty())
        co_return std::nullopt;
    co_return assetId.toString();
}

QCoro::Task<FilmMedia> OrvaneAPI::resolveMedia(OfflineEventItem item)
{
    // Each wait can outlive this object; the guard turns that into sessionChanged instead of
    // touching a destroyed client.
    QPointer<OrvaneAPI> self(this);
    if (item.slug) {
        const std::optional<FilmMedia> stored = co_await storedMedia(*item.slug);
        if (!self)
            throw APIError::sessionChanged();
        if (stored) {
            // Remembered under the screening id, not the slug, because the remembered table is
            // keyed by screening id.
            recordMedia(item.id, *stored);
            co_return *stored;
        }
    }
    const std::optional<QString> assetId = co_await assetIdForScreening(item.id);
    if (!self)
        throw APIError::sessionChanged();
    if (!assetId)
        throw APIError::missingData(QStringLiteral("film media"));
    // The address here is always derived from the asset id on the configured media host.
    const FilmMedia media {*assetId, hlsURL(*assetId), false};
    recordMedia(item.id, media);
    co_return media;
}

QCoro::Task<std::optional<FilmMedia>> OrvaneAPI::recheckMedia(OfflineEventItem item)
{
    // Without a slug there is no stored record to compare against, so nothing changes.
    if (!item.slug)
        co_return std::nullopt;
    QPointer<OrvaneAPI> self(this);
    const std::optional<FilmMedia> stored = co_await storedMedia(*item.slug);
    if (!self)
        throw APIError::sessionChanged();
    if (!stored)
        co_return std::nullopt;
    // Compared as optionals: a screening with no drmAssetId or no address always differs from a
    // stored record and gets recorded.
    if (item.hlsURL == stored->hlsURL && item.drmAssetId == stored->assetId)
        co_return std::nullopt;
    recordMedia(item.id, *stored);
    co_return *stored;
}

} // namespace orvane
