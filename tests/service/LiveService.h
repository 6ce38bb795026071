/*
 * Runs the local service over demo data or a given catalogue, and builds API clients whose
 * GraphQL, media and image addresses point at it, inside a sandbox of their own. The client is
 * made in the constructor body, after the sandbox, so its data folder and keychain item are
 * already in place; the destructor clears that keychain item again.
 */
#pragma once

#include "LocalService.h"
#include "ServiceTestSupport.h"

#include <QTest>

namespace orvane::test {

// The local service with its demo data on a free port, and a client pointed at it.
struct LiveService
{
    localservice::LocalService service;
    Sandbox sandbox;
    UsageReporter usage {nullptr};
    std::unique_ptr<OrvaneAPI> api;

    explicit LiveService(std::optional<localservice::Catalogue> catalogue = std::nullopt)
    {
        service.setCatalogue(
            catalogue.value_or(localservice::demoCatalogue(QDateTime::currentDateTimeUtc())));
        // start() gives 0 when it could not listen, and nothing after this works without a server.
        if (service.start() == 0)
            qFatal("the local service could not listen");
        api = makeClient();
    }

    ~LiveService() { run(api->keychain().clear()); }

    std::unique_ptr<OrvaneAPI> makeClient() const
    {
        // makeClient is const, so the reporter's address is cast to non-const here; every client
        // made this way shares one reporter and one sandbox.
        auto client = std::make_unique<OrvaneAPI>(sandbox.dependencies(const_cast<UsageReporter *>(&usage),
            {{"OrvaneMediaBaseURL", service.mediaBaseURL().toString()},
                {"OrvaneImageBaseURL", service.imageBaseURL().toString()}}));
        client->setGraphqlURL(service.apiURL().toString());
        return client;
    }

    // The default expiry is taken at each call, one day ahead of then.
    void signInAs(const QString &userId, const QDateTime &expiry = QDateTime::currentDateTimeUtc().addDays(1))
    {
        api->completeOAuthSignIn(
            QUrl("orvane-offline-player://auth?jwt=" + service.issueToken(userId, expiry)));
    }

    // Requests the service received for a path pattern, as "METHOD path?query".
    QStringList requestLines(const QString &prefix = {}) const
    {
        QStringList lines;
        for (const auto &record : service.requests()) {
            if (!record.path.startsWith(prefix))
                continue;
            lines << record.method + u' ' + record.path
                    + (record.query.isEmpty() ? QString() : u'?' + record.query);
        }
        return lines;
    }
};

} // namespace orvane::test
