// The client's session: its state, the saved record, and who the diagnostics think is signed in.
#include "OrvaneAPI.h"

#include "CrashReporter.h"

#include "ServiceLogging.h"
#include "Session.h"
#include "Usage.h"

#include <QNetworkAccessManager>

namespace orvane {

// Path segment for a provider's sign-in route; a value outside the enum gives an empty string.
QString pathName(OAuthProvider provider)
{
    switch (provider) {
    case OAuthProvider::google:
        return QStringLiteral("google");
    case OAuthProvider::facebook:
        return QStringLiteral("facebook");
    }
    return {};
}

OrvaneAPI::OrvaneAPI(QObject *parent)
    : OrvaneAPI(Dependencies {}, parent)
{
}

// Members initialize in declaration order, so m_bundle is set before m_keychain and m_graphqlURL
// read it, and initialDemo runs last. A network manager created here is parented to this client
// and is destroyed with it.
OrvaneAPI::OrvaneAPI(Dependencies dependencies, QObject *parent)
    : QObject(parent)
    , m_bundle(std::move(dependencies.bundle))
    , m_keychain(dependencies.keychainService.isEmpty() ? Keychain::serviceFor(m_bundle.identifier())
                                                        : dependencies.keychainService)
    , m_usage(dependencies.usage ? dependencies.usage : &Usage::reporter())
    , m_network(dependencies.network ? dependencies.network : new QNetworkAccessManager(this))
    , m_maxAnswerBytes(dependencies.maxAnswerBytes)
    , m_graphqlURL(m_bundle.apiURL().toString())
    , m_demo(initialDemo())
{
}

OrvaneAPI::~OrvaneAPI() = default;

void OrvaneAPI::setCrashReporter(CrashReporter *reporter)
{
    m_crashReporter = reporter;
}

void OrvaneAPI::setGraphqlURL(const QString &url)
{
    if (m_graphqlURL == url)
        return;
    m_graphqlURL = url;
    Q_EMIT graphqlURLChanged();
}

std::optional<QString> OrvaneAPI::userId() const
{
    if (!m_accessToken)
        return std::nullopt;
    // Computed from the token on every call; nothing is kept.
    const auto claims = jwtClaims(*m_accessToken);
    if (!claims)
        return std::nullopt;
    const QJsonValue id = claims->value(QStringLiteral("userId"));
    if (!id.isString())
        return std::nullopt;
    return id.toString();
}

bool OrvaneAPI::isSessionExpired(const QDateTime &now) const
{
    // Without an expiry the session never counts as expired; at exactly the expiry it does.
    return m_sessionExpiry && now >= *m_sessionExpiry;
}

void OrvaneAPI::setEmail(const std::optional<QString> &email)
{
    const bool changed = m_email != email;
    m_email = email;
    if (changed)
        Q_EMIT emailChanged();
    // Runs even when the address is unchanged, so the trackers are refreshed on every call.
    updateTrackedUser();
}

void OrvaneAPI::setAccessToken(const std::optional<QString> &token)
{
    m_accessToken = token;
    updateTrackedUser();
}

void OrvaneAPI::setSessionExpiry(const std::optional<QDateTime> &expiry)
{
    if (m_sessionExpiry == expiry)
        return;
    m_sessionExpiry = expiry;
    Q_EMIT sessionExpiryChanged();
}

void OrvaneAPI::setSignedIn(bool signedIn)
{
    if (m_isSignedIn == signedIn)
        return;
    m_isSignedIn = signedIn;
    Q_EMIT isSignedInChanged();
}

QCoro::Task<> OrvaneAPI::restoreSession()
{
    // The generation is captured before waiting so that any sign-in or sign-out during the read
    // makes this restore give up.
    const quint64 generation = m_sessionGeneration;
    QPointer<OrvaneAPI> self(this);
    const std::optional<QByteArray> data = co_await m_keychain.load();
    // A sign-in or sign-out while the store was read is newer than what it holds.
    if (!self || m_sessionGeneration != generation || !data)
        co_return;
    const std::optional<Session> session = Session::fromJson(*data);
    if (!session) {
        qCWarning(lcService) << "The saved session does not decode; staying signed out";
        co_return;
    }
    // Bumped so a second restore started before this one finished also gives up. Email is set
    // before the token so the user update inside setAccessToken reports both, and signed-in is set
    // last, after the rest of the state.
    ++m_sessionGeneration;
    setEmail(session->email);
    setAccessToken(session->accessToken);
    m_refreshToken = session->refreshToken;
    setGraphqlURL(session->apiURL);
    setSessionExpiry(jwtExpiry(session->accessToken));
    setSignedIn(true);
}

void OrvaneAPI::signOut()
{
    // Bumping first makes any restore still waiting on the store discard its result.
    ++m_sessionGeneration;
    setAccessToken(std::nullopt);
    m_refreshToken.reset();
    setEmail(std::nullopt);
    setSessionExpiry(std::nullopt);
    setSignedIn(false);
    // Queued behind any save still running, so the item cannot reappear after this.
    m_keychain.clear();
}

void OrvaneAPI::persistSession()
{
    // Without a token nothing is saved, and any session saved earlier is left in the store.
    if (!m_accessToken)
        return;
    const Session session {*m_accessToken, m_refreshToken, m_graphqlURL, m_email};
    // Best effort: a store that refuses leaves the session in memory only, never in a file.
    m_keychain.save(session.toJson());
}

void OrvaneAPI::updateTrackedUser()
{
    if (m_accessToken) {
        const std::optional<QString> id = userId();
        applyCrashReporterUser(id, m_email, true);
        // A token without a string userId claim still sets the crash reporter's user, with only
        // the email, but tells the usage reporter nothing.
        if (id)
            m_usage->identify(*id, m_email);
    } else {
        m_usage->reset();
        applyCrashReporterUser(std::nullopt, std::nullopt, false);
    }
}

void OrvaneAPI::applyCrashReporterUser(
    const std::optional<QString> &userId, const std::optional<QString> &email, bool signedIn)
{
    // A reporter set with setCrashReporter wins over the process's; with neither, nothing is told.
    CrashReporter *reporter = m_crashReporter ? m_crashReporter : CrashReporter::current();
    if (!reporter)
        return;
    if (signedIn)
        reporter->setUser({userId, email});
    else
        reporter->clearUser();
}

void OrvaneAPI::callUnauthorized()
{
    // A rejection while signed out, or with no hook set, does nothing.
    if (m_isSignedIn && m_onUnauthorized)
        m_onUnauthorized();
}

} // namespace orvane
