#pragma once

// Connecting to a local socket as another user, without another account: a child process drops
// its effective user id (what the kernel reports to the peer) to "nobody" while its file-system
// user id stays ours, so the socket's folder and mode still let it in and only the peer check can
// keep it out. Needs root (as the test machines run); callers skip otherwise.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QString>

#include <cstring>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane::test {

inline constexpr uid_t nobody = 65534;

inline bool canActAsAnotherUser()
{
    return ::geteuid() == 0;
}

// What the other user's connection met.
enum class OtherUserOutcome { refused, answered, notConnected, timedOut };

// Connects to the socket at `path` as `user` ("nobody" unless told), sends `payload`, and reports
// whether anything came back before the server closed the connection. Runs the caller's event
// loop meanwhile, so a server in this very process does its part.
inline OtherUserOutcome connectAsAnotherUser(
    const QString &path, const QByteArray &payload, int timeoutMs = 20000, uid_t user = nobody)
{
    const QByteArray native = path.toLocal8Bit();
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls from here on: the parent has threads.
        if (::seteuid(user) != 0)
            ::_exit(3);
        ::setfsuid(0);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, native.constData(), sizeof address.sun_path - 1);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            ::_exit(2);
        if (::write(fd, payload.constData(), size_t(payload.size())) < 0)
            ::_exit(0); // closed before it could even send: refused
        pollfd waiting {fd, POLLIN, 0};
        if (::poll(&waiting, 1, timeoutMs) <= 0)
            ::_exit(4);
        char byte = 0;
        ::_exit(::read(fd, &byte, 1) > 0 ? 1 : 0);
    }
    if (child < 0)
        return OtherUserOutcome::notConnected;
    const QDeadlineTimer deadline(timeoutMs + 5000);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (deadline.hasExpired()) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return OtherUserOutcome::timedOut;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ::usleep(5000);
    }
    switch (WIFEXITED(status) ? WEXITSTATUS(status) : -1) {
    case 0:
        return OtherUserOutcome::refused;
    case 1:
        return OtherUserOutcome::answered;
    case 4:
        return OtherUserOutcome::timedOut;
    default:
        return OtherUserOutcome::notConnected;
    }
}

} // namespace orvane::test
