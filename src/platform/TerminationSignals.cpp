/*
 * Carries termination signals to the event loop through a process-wide socket pair: the handler
 * writes the signal's number as one byte into one end, and a notifier on the other end calls
 * readSignal(), which emits received() once per byte.
 */
#include "TerminationSignals.h"

#include <QLoggingCategory>

#include <array>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSignals, "orvane.platform.signals")

namespace orvane {

namespace {

constexpr std::array handledSignals {SIGTERM, SIGINT, SIGHUP};
// The handler writes to [0] and the notifier reads [1]; -1 means the pair has not been made yet.
int signalSocket[2] = {-1, -1};

void restoreDefaults()
{
    for (const int number : handledSignals)
        std::signal(number, SIG_DFL);
}

extern "C" void onSignal(int number)
{
    restoreDefaults();
    const char byte = char(number);
    // Nothing but async-signal-safe calls here.
    [[maybe_unused]] const ssize_t written = ::write(signalSocket[0], &byte, 1);
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent)
{
    if (signalSocket[0] < 0
        && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalSocket) != 0) {
        qCWarning(lcSignals) << "cannot watch for termination signals";
        return;
    }
    m_notifier = std::make_unique<QSocketNotifier>(signalSocket[1], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &TerminationSignals::readSignal);
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls resume rather than fail with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int number : handledSignals)
        ::sigaction(number, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    restoreDefaults();
}

void TerminationSignals::readSignal()
{
    char byte = 0;
    // The socket is non-blocking, so this drains every queued byte and stops once the socket is
    // empty.
    while (::read(signalSocket[1], &byte, 1) == 1) {
        qCInfo(lcSignals) << "leaving on signal" << int(byte);
        Q_EMIT received(int(byte));
    }
}

} // namespace orvane
