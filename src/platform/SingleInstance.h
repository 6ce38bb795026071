#pragma once

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QStringList>

#include <memory>

namespace orvane {

// One running instance per user and bundle identifier. The first launch holds a lock file and
// listens on a local socket; a later launch hands its arguments to it over that socket and exits.
// Both live in the user's private runtime folder, and each side checks that the other runs as the
// same user, so another local user can neither take the socket's place nor send us arguments.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    enum class Role {
        Primary,
        Secondary,
        // Another instance holds the lock but did not take the arguments in time (frozen, or
        // busy): this launch must end rather than run beside it.
        Unanswered,
        // No private folder for the lock: nothing can tell whether another instance runs.
        Failed,
    };

    // key names the instance (the bundle identifier); runtimeDir is where the lock and the
    // socket live (the private runtime folder when empty; a folder given must be private too).
    explicit SingleInstance(const QString &key, const QString &runtimeDir = {}, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Becomes the primary instance, or hands arguments to the one running and reports
    // Secondary; retries for a few seconds before giving up with Unanswered.
    Role claim(const QStringList &arguments);

    QString socketPath() const { return m_socketPath; }
    // Why claim() failed, for the message a launch shows before it ends.
    QString problem() const { return m_problem; }

    // The most a hand-off may carry; far above any address a browser hands over.
    static constexpr quint32 maxHandOffBytes = 1024 * 1024;

Q_SIGNALS:
    // Arguments a later launch handed over; emitted on the primary only.
    void argumentsReceived(const QStringList &arguments);

private:
    bool handOff(const QStringList &arguments, const QDeadlineTimer &deadline);
    void readHandOff(class QLocalSocket *socket);

    QString m_socketPath;
    QString m_problem;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer m_server;
};

} // namespace orvane
