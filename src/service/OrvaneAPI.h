#pragma once

#include "APIError.h"
#include "Bundle.h"
#include "FilmMedia.h"
#include "Keychain.h"
#include "OfflineEventItem.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <optional>
#include <utility>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace orvane {

class CrashReporter;
class UsageReporter;

// The web sign-in providers; each one's path name is its case name.
enum class OAuthProvider { google, facebook };
QString pathName(OAuthProvider provider);

using QueryItems = QList<std::pair<QString, QString>>;

// The application's one client of the screening service: the signed-in session and its saved
// record, requests and their errors, sign-in, the screenings catalogue with its demo screening,
// and the lookup of each film's media. Lives on the main thread.
//
// Operations that wait are tasks: they throw APIError for the service's refusals and NetworkError
// for transport failures, and a caller tells the two apart.
class OrvaneAPI : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString graphqlURL READ graphqlURL WRITE setGraphqlURL NOTIFY graphqlURLChanged)
    Q_PROPERTY(bool isSignedIn READ isSignedIn NOTIFY isSignedInChanged)
    // Invalid when the token carries no expiry.
    Q_PROPERTY(QDateTime sessionExpiry READ sessionExpiryValue NOTIFY sessionExpiryChanged)
    // Empty when the address is not known.
    Q_PROPERTY(QString email READ emailValue NOTIFY emailChanged)
    Q_PROPERTY(orvane::OfflineEventItem demo READ demo NOTIFY demoChanged)
public:
    // What the client is built from. The defaults are the process's own.
    struct Dependencies
    {
        Bundle bundle = Bundle::main();
        // The credential store's service string; empty derives it from the bundle identifier.
        QString keychainService;
        // Null uses the process's usage reporter (Usage::reporter()).
        UsageReporter *usage = nullptr;
        // Null makes the client own one.
        QNetworkAccessManager *network = nullptr;
        // The largest answer the client reads; a bigger one fails rather than fill the memory.
        qint64 maxAnswerBytes = 32 * 1024 * 1024;
    };

    static constexpr int requestTimeoutMs = 60'000;

    explicit OrvaneAPI(QObject *parent = nullptr);
    explicit OrvaneAPI(Dependencies dependencies, QObject *parent = nullptr);
    ~OrvaneAPI() override;

    // The crash reporter whose current user follows the session; without one, the process's
    // (CrashReporter::current()) when there is one.
    void setCrashReporter(CrashReporter *reporter);
    // Called when the service rejects the token of a signed-in viewer.
    void setOnUnauthorized(std::function<void()> hook) { m_onUnauthorized = std::move(hook); }

    // -- Session ---------------------------------------------------------------------------------
    QString graphqlURL() const { return m_graphqlURL; }
    void setGraphqlURL(const QString &url);
    bool isSignedIn() const { return m_isSignedIn; }
    std::optional<QDateTime> sessionExpiry() const { return m_sessionExpiry; }
    std::optional<QString> email() const { return m_email; }
    std::optional<QString> accessToken() const { return m_accessToken; }
    std::optional<QString> refreshToken() const { return m_refreshToken; }
    // The token's "userId" claim when it is a string.
    std::optional<QString> userId() const;
    bool isSessionExpired(const QDateTime &now = QDateTime::currentDateTimeUtc()) const;

    // Adopts the saved session, expired or not; stays signed out when there is none or it does
    // not decode (the item is then left as it is).
    QCoro::Task<> restoreSession();
    Q_INVOKABLE void signOut();

    const Keychain &keychain() const { return m_keychain; }
    const Bundle &bundle() const { return m_bundle; }

    // -- Transport -------------------------------------------------------------------------------
    // Scheme, host and port of the API URL in force.
    std::optional<QUrl> restBaseURL() const;
    // An authenticated GET under the REST base; the JSON object or array it answered.
    QCoro::Task<QJsonValue> getJSON(QString path, QueryItems query = {});
    // The wait a rate-limited answer asks for. retryAfterHeader is the "Retry-After" header of an
    // HTTP response (nothing when absent or not HTTP).
    static APIError rateLimited(const QJsonObject &json, const std::optional<QByteArray> &retryAfterHeader);

    // <support folder>/Cache/<name>.json; creates the folder.
    QString cacheURL(const QString &name) const;
    // The per-viewer list <baseName>-<userId>; without a user nothing is written or read.
    void cacheRaw(const QList<QJsonObject> &objects, const QString &baseName);
    QList<QJsonObject> cachedRaw(const QString &baseName) const;

    // -- Sign-in ---------------------------------------------------------------------------------
    QCoro::Task<> signIn(QString email, QString password);
    std::optional<QUrl> oauthStartURL(OAuthProvider provider) const;
    // Throws APIError::missingData when the callback carries no token.
    void completeOAuthSignIn(const QUrl &callback);
    // Fills in the viewer's address for a session that has none; never throws.
    QCoro::Task<> loadEmailIfNeeded();

    // -- Catalogue -------------------------------------------------------------------------------
    // The viewer's screenings in display order: fetched, or the cached list when the session has
    // expired, the network failed or the viewer changed meanwhile.
    QCoro::Task<QList<OfflineEventItem>> myOfflineEvents();
    // The last myOfflineEvents() answered the saved list because the network failed.
    bool offlineListShown() const { return m_offlineListShown; }
    // The screenings of the last fetch (empty without one), with the known media applied.
    QList<OfflineEventItem> cachedOfflineEvents();
    // Raw events to screenings: known media applied, sorted by start (start-less last).
    QList<OfflineEventItem> parseEvents(const QList<QJsonObject> &events);
    const OfflineEventItem &demo() const { return m_demo; }
    // Fetches the current demo film record; keeps the demo as it is on any failure.
    QCoro::Task<> refreshDemo();
    // The viewer's start of the catalogue window, as sent in "afterEnd".
    static QString afterEndBound(const QDateTime &now);

    // -- Media lookup ----------------------------------------------------------------------------
    // The film media of a screening: the service's record for its slug, else its asset id looked
    // up by the screening's id. Throws APIError::missingData when neither knows it.
    QCoro::Task<FilmMedia> resolveMedia(OfflineEventItem item);
    // The stored media of the screening's slug when they differ from what the screening carries.
    QCoro::Task<std::optional<FilmMedia>> recheckMedia(OfflineEventItem item);
    // Screenings whose remembered media were derived rather than confirmed.
    const QSet<QString> &guessedMediaIds() const { return m_guessedMediaIds; }
    // The viewer's remembered media by screening id.
    QMap<QString, FilmMedia> cachedMedia() const;
    // The master playlist of an asset on the configured media host.
    std::optional<QUrl> hlsURL(const QString &assetId) const;

Q_SIGNALS:
    void graphqlURLChanged();
    void isSignedInChanged();
    void sessionExpiryChanged();
    void emailChanged();
    void demoChanged();

private:
    QDateTime sessionExpiryValue() const { return m_sessionExpiry.value_or(QDateTime()); }
    QString emailValue() const { return m_email.value_or(QString()); }

    void setEmail(const std::optional<QString> &email);
    void setAccessToken(const std::optional<QString> &token);
    void setSessionExpiry(const std::optional<QDateTime> &expiry);
    void setSignedIn(bool signedIn);
    void persistSession();
    void updateTrackedUser();
    // The one place that tells the crash reporter who is signed in (no user: cleared).
    void applyCrashReporterUser(
        const std::optional<QString> &userId, const std::optional<QString> &email, bool signedIn);
    void callUnauthorized();

    QNetworkRequest request(const QUrl &url) const;
    // Sends a request (a POST when body is given) whose redirects stay within its own origin and
    // whose answer is bounded; readAnswer reports what the guard stopped.
    QNetworkReply *send(const QNetworkRequest &request, const QByteArray *body = nullptr);
    // Per-viewer cache name, or nothing without a token and a user id.
    std::optional<QString> viewerCacheName(const QString &baseName) const;

    QCoro::Task<QList<OfflineEventItem>> fetchOfflineEvents();
    QCoro::Task<std::optional<FilmMedia>> storedMedia(QString slug);
    QCoro::Task<std::optional<QString>> assetIdForScreening(QString screeningId);
    void cacheMedia(const QMap<QString, FilmMedia> &table);
    void recordMedia(const QString &screeningId, const FilmMedia &media);
    OfflineEventItem initialDemo() const;

    Bundle m_bundle;
    Keychain m_keychain;
    UsageReporter *m_usage;
    QNetworkAccessManager *m_network;
    qint64 m_maxAnswerBytes;
    CrashReporter *m_crashReporter = nullptr;
    std::function<void()> m_onUnauthorized;

    QString m_graphqlURL;
    bool m_isSignedIn = false;
    std::optional<QDateTime> m_sessionExpiry;
    std::optional<QString> m_email;
    std::optional<QString> m_accessToken;
    std::optional<QString> m_refreshToken;
    OfflineEventItem m_demo;
    QSet<QString> m_guessedMediaIds;
    bool m_offlineListShown = false;
    // Bumped by every sign-in and sign-out, so a restore that finishes late does not undo them.
    quint64 m_sessionGeneration = 0;
};

} // namespace orvane
