#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QStringList>

#include <memory>

namespace orvane {

// One running instance per user and bundle identifier. The first launch holds a lock file and
// listens on a local socket; a later launch hands its arguments to it over that socket and exits.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    enum class Role { Primary, Secondary, Failed };

    // key names the instance (the bundle identifier); runtimeDir is where the lock and the
    // socket live (the XDG runtime folder when empty).
    explicit SingleInstance(const QString &key, const QString &runtimeDir = {}, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Becomes the primary instance, or hands arguments to the one running and reports
    // Secondary. Failed means neither worked (no runtime folder, or the primary did not answer).
    Role claim(const QStringList &arguments);

    QString socketPath() const { return m_socketPath; }

Q_SIGNALS:
    // Arguments a later launch handed over; emitted on the primary only.
    void argumentsReceived(const QStringList &arguments);

private:
    bool handOff(const QStringList &arguments);
    void readHandOff(class QLocalSocket *socket);

    QString m_socketPath;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer m_server;
};

} // namespace orvane
