#pragma once

#include "DownloadProtocol.h"

#include <QFile>
#include <QString>

#include <csignal>

// The download service a test started, found through its lock file; tests use it to stop a
// service that would otherwise outlive them, or to kill one on purpose.
namespace orvane::test {

inline qint64 servicePid(const QString &identifier)
{
    QFile lock(downloads::ServicePaths::socketPath(identifier) + QStringLiteral(".lock"));
    if (!lock.open(QIODevice::ReadOnly))
        return 0;
    return lock.readLine().trimmed().toLongLong();
}

inline void signalService(const QString &identifier, int signal = SIGTERM)
{
    if (const qint64 pid = servicePid(identifier); pid > 0)
        ::kill(pid_t(pid), signal);
}

} // namespace orvane::test
