/*
 * Listens on a nonblocking Unix-domain stream socket and hands readiness to a QSocketNotifier,
 * whose signal runs acceptPending on the listener's thread. That loop accepts until the queue is
 * empty and emits connected for each client. An accept that fails for want of descriptors goes to
 * refuseOne, which spends the reserve descriptor. Any other failure goes to pause, which disables
 * the notifier until the single-shot m_resume timer enables it and drains the queue again 100 ms
 * later. m_reserve is opened by listen, given up and reopened in refuseOne, and retried after the
 * next successful accept.
 */
#include "LocalListener.h"

#include <QFile>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

Q_DECLARE_LOGGING_CATEGORY(lcFetch)

namespace orvane::downloads {

using namespace std::chrono_literals;

namespace {

// Any cheap descriptor will do; it is held only so that closing it frees one slot. It is -1 when
// the open fails.
int openReserve()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// A per-process or system-wide descriptor limit, or the kernel out of buffers or memory: each is
// handled by refusing one client.
bool outOfDescriptors(int code)
{
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

} // namespace

LocalListener::LocalListener(QByteArray refusal, QObject *parent)
    : QObject(parent)
    , m_refusal(std::move(refusal))
{
    m_resume.setSingleShot(true);
    connect(&m_resume, &QTimer::timeout, this, [this] {
        // The queue is drained at once instead of waiting for the notifier to report the socket
        // again.
        m_notifier->setEnabled(true);
        acceptPending();
    });
}

LocalListener::~LocalListener()
{
    // m_socket is -1 unless listen succeeded, and only a successful listen creates the notifier
    // and the reserve.
    if (m_socket < 0)
        return;
    delete m_notifier;
    ::close(m_socket);
    ::unlink(QFile::encodeName(m_path).constData());
    if (m_reserve >= 0)
        ::close(m_reserve);
}

bool LocalListener::listen(const QString &path, QString *error)
{
    auto failed = [&](const char *step) {
        *error = QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(strerror(errno)));
        if (m_socket >= 0)
            ::close(m_socket);
        m_socket = -1;
        return false;
    };
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // sun_path needs room for a terminating NUL, which the zeroed address supplies, so a name that
    // fills the whole array is refused.
    if (name.size() >= qsizetype(sizeof(address.sun_path))) {
        errno = ENAMETOOLONG;
        return failed("socket path");
    }
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    m_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_socket < 0)
        return failed("socket");
    ::unlink(name.constData()); // left by a service that was killed
    // Created for the owner alone; the umask is the process's, and nothing else creates files yet.
    const mode_t previous = ::umask(0077);
    // The tightened umask is in force only around bind, which creates the socket file.
    const int bound = ::bind(m_socket, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
    ::umask(previous);
    if (bound != 0)
        return failed("bind");
    if (::listen(m_socket, SOMAXCONN) != 0)
        return failed("listen");
    m_path = path;
    m_reserve = openReserve();
    m_notifier = new QSocketNotifier(m_socket, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &LocalListener::acceptPending);
    return true;
}

void LocalListener::acceptPending()
{
    for (;;) {
        // Accepted client sockets are blocking, since SOCK_NONBLOCK is not passed here.
        const int client = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            // The reserve stays unset after a refusal that could not reopen it; a successful
            // accept shows descriptors are free again.
            if (m_reserve < 0)
                m_reserve = openReserve(); // descriptors are back
            Q_EMIT connected(client);
            continue;
        }
        const int code = errno;
        if (code == EINTR || code == ECONNABORTED || code == EPROTO)
            continue; // that client went away before we took it: the next one
        if (code == EAGAIN || code == EWOULDBLOCK)
            return;
        // The loop ends here. Unless refuseOne pauses, the notifier stays enabled and brings any
        // clients still queued back to acceptPending.
        if (outOfDescriptors(code))
            return refuseOne();
        qCWarning(lcFetch) << "accepting a client failed:" << strerror(code);
        return pause();
    }
}

void LocalListener::refuseOne()
{
    if (m_reserve >= 0) {
        ::close(m_reserve);
        m_reserve = -1;
    }
    // Nonblocking socket and MSG_DONTWAIT make sure the refusal never blocks the listener's
    // thread. Sending it is best effort, and its result is ignored.
    const int client = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client >= 0) {
        qCWarning(lcFetch) << "out of file descriptors: refused a client";
        [[maybe_unused]] const ssize_t sent
            = ::send(client, m_refusal.constData(), size_t(m_refusal.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(client);
    }
    m_reserve = openReserve();
    // Without a reserve the waiting clients stay queued until descriptors free up; the socket
    // stays readable meanwhile, so it is watched again a little later rather than at once.
    if (m_reserve < 0 || client < 0)
        pause();
}

void LocalListener::pause()
{
    // Disabling the notifier stops a socket that stays readable from making acceptPending spin.
    m_notifier->setEnabled(false);
    m_resume.start(100ms);
}

} // namespace orvane::downloads
