#pragma once

#include "Catalogue.h"
#include "Collectors.h"
#include "Faults.h"
#include "RequestLog.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>

namespace orvane::localservice {

// A real HTTP server on 127.0.0.1 that plays the screening service (REST API), its media host and
// its image host. It runs on its own threads, so a test's Qt event loop stays free while the app
// code under test talks to it. Every accessor is thread-safe.
class LocalService
{
public:
    struct Options
    {
        quint16 port = 0; // 0 picks a free port
        // A writable folder for the service's own files. Empty: a temporary folder, removed at stop.
        QString dataDir;
        // Load the demo accounts and catalogue (relative to the start time) at start.
        bool demo = false;
        // Generated media (see MediaLibrary). Empty: $ORVANE_LOCALSERVICE_MEDIA, else dataDir/media.
        QString mediaDir;
        // Signs the access tokens (HS256). Empty: a random secret for this run, so a token minted
        // with a secret someone knows is never accepted.
        QByteArray jwtSecret;
        // What the admin endpoints ask for as "Authorization: Bearer TOKEN". Empty: random.
        QByteArray adminToken;
        std::chrono::seconds tokenLifetime {24 * 3600};
        // Password sign-in refuses an e-mail address after this many failures within the window.
        int loginFailureLimit = 5;
        std::chrono::seconds loginFailureWindow {60};
        // The analytics write key to accept; empty accepts any non-empty key.
        QString analyticsWriteKey;
        // The error tracker's project and the public key to accept (empty: any non-empty key).
        QString errorProjectId = QStringLiteral("1");
        QString errorPublicKey;
    };

    LocalService();
    explicit LocalService(Options options);
    ~LocalService();
    LocalService(const LocalService &) = delete;
    LocalService &operator=(const LocalService &) = delete;

    // Binds 127.0.0.1 and starts serving; returns the bound port, or 0 when it cannot listen.
    quint16 start();
    void stop();
    bool isRunning() const;
    // An outage: the port refuses connections and every open one is cut, until goOnline()
    // listens on the same port again. Faults, the request log and the catalogue stay.
    bool goOffline();
    bool goOnline();

    quint16 port() const;
    // http://127.0.0.1:PORT
    QString baseURL() const;
    // The addresses the app is configured with.
    QUrl apiURL() const; // baseURL + "/graphql": the REST API lives under the root
    QUrl mediaBaseURL() const; // baseURL + "/media"
    QUrl imageBaseURL() const; // baseURL + "/images"
    QString mediaDir() const;

    // Accounts, organizations, events and the demo film record.
    void setCatalogue(Catalogue catalogue);
    Catalogue catalogue() const;
    void addAccount(Account account);
    void addEvent(Event event);

    // A signed access token for a user, as password sign-in issues it.
    QString issueToken(const QString &userId, const QDateTime &expiry) const;
    QString issueToken(const QString &userId) const;

    // The token the admin endpoints (/_admin/...) require; fixed for the life of the object.
    QString adminToken() const;

    // Faults, per path pattern (see Faults.h).
    void addFault(Fault fault);
    void clearFaults();
    QList<Fault> faults() const;

    // Every request served except the admin ones, in order of completion.
    QList<RequestRecord> requests() const;
    void clearRequests();
    // Requests and body bytes sent for paths matching a pattern.
    int requestCount(const QString &pathPattern) const;
    qint64 bytesSent(const QString &pathPattern) const;

    // Collectors for the app's outside components.
    QUrl analyticsEndpoint() const; // baseURL + "/analytics"; batches go to "/analytics/v1/batch"
    QUrl appcastURL() const; // baseURL + "/appcast.xml"
    QString errorReporterDSN() const; // http://KEY@127.0.0.1:PORT/errors/PROJECT
    QList<AnalyticsUpload> analyticsUploads() const;
    QJsonArray analyticsMessages() const; // every message of every upload, in order
    void clearAnalytics();
    QList<ErrorEnvelope> errorEnvelopes() const;
    void clearErrorEnvelopes();
    // The update feed: generated from releases (default: one release of the app's own version),
    // or a document served as given.
    void setAppcast(QList<AppcastRelease> releases);
    void setAppcastXml(QByteArray document);

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace orvane::localservice
