#pragma once

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <optional>

namespace orvane {

// One secret item in the user's credential store (the Secret Service), named by a service string
// and an account. There is no plaintext fallback: when the store is locked or missing, a save
// fails and a load finds nothing.
//
// Operations of every Keychain in the process run one after another in the order they were
// asked for, so a save followed by a clear can never land the other way round.
class Keychain
{
public:
    static constexpr auto account = "auth";

    explicit Keychain(QString service);

    // The service string for a bundle identifier: identifier + ".session", with the release
    // identifier standing in when there is none.
    static QString serviceFor(const QString &bundleIdentifier);

    const QString &service() const { return m_service; }

    // The stored bytes; nothing when there is no item or the store cannot be read.
    QCoro::Task<std::optional<QByteArray>> load() const;
    // Replaces the item. False when the store refused it.
    QCoro::Task<bool> save(QByteArray data) const;
    // Deletes the item; deleting a missing item succeeds.
    QCoro::Task<bool> clear() const;

    // True while operations of any Keychain are queued or running.
    static bool isBusy();
    // Runs the event loop until every queued operation has finished, or the timeout has passed;
    // true when none is left. For the end of the process: a sign-out right before the app quits
    // must not leave the saved session behind.
    static bool finishPending(std::chrono::milliseconds timeout);

private:
    QString m_service;
};

} // namespace orvane
