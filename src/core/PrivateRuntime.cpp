/*
 * Finds a per-user folder for sockets and lock files and checks who is on the other end of a local
 * socket. privateRuntimeFolder takes XDG_RUNTIME_DIR only when it already passes the checks;
 * otherwise it creates a folder under the cache location and vets it with isPrivateFolder.
 * peerIsUser asks the kernel for the connected peer's credentials.
 */
#include "PrivateRuntime.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

namespace {

// Fills problem only when the caller asked for a reason.
void say(QString *problem, const QString &text)
{
    if (problem)
        *problem = text;
}

} // namespace

bool isPrivateFolder(const QString &path, QString *problem)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info
    {
    };
    // lstat, not stat, so a symbolic link counts as "not a folder" instead of being followed.
    if (::lstat(native.constData(), &info) != 0) {
        say(problem, QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        say(problem, QStringLiteral("%1 is not a folder").arg(path));
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        say(problem, QStringLiteral("%1 belongs to another user").arg(path));
        return false;
    }
    // chmod runs only when group or other bits are set, and a failed chmod rejects the folder.
    if ((info.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0) {
        say(problem, QStringLiteral("%1 is open to other users").arg(path));
        return false;
    }
    return true;
}

QString privateRuntimeFolder(QString *problem)
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // The runtime folder is the session manager's; it is used only as it is, never repaired.
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) {
        struct stat info
        {
        };
        const QByteArray native = QFile::encodeName(runtime);
        // stat follows links here, and a runtime folder that fails any check is passed over, never
        // changed.
        if (::stat(native.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
            && (info.st_mode & 077) == 0)
            return QDir::cleanPath(runtime);
    }
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty()) {
        say(problem, QStringLiteral("no runtime folder and no cache folder"));
        return {};
    }
    QDir().mkpath(cache);
    const QString folder = QDir::cleanPath(cache + QStringLiteral("/orvane-runtime"));
    // mkdir with the mode at once: there is no moment at which the folder is open.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
        say(problem, QStringLiteral("%1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
        return {};
    }
    if (!isPrivateFolder(folder, problem))
        return {};
    return folder;
}

bool peerIsUser(qintptr socketDescriptor, uint expectedUid)
{
    struct ucred credentials
    {
    };
    socklen_t length = sizeof credentials;
    // A failed call or a reply of unexpected size counts as a different user.
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
        || length != sizeof credentials)
        return false;
    return credentials.uid == expectedUid;
}

bool peerIsThisUser(qintptr socketDescriptor)
{
    return peerIsUser(socketDescriptor, ::geteuid());
}

} // namespace orvane
