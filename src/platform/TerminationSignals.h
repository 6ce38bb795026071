#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

namespace orvane {

// SIGTERM, SIGINT and SIGHUP (kill, Ctrl-C, a closed terminal, the session ending) reach the
// event loop as received(), so the app can leave the way Quit does, with its termination steps,
// instead of being cut off. The handler only writes the signal's number to a socket; everything
// else happens on the main thread. After the first signal the default action is back, so a
// second one ends a process that hangs while it leaves.
class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

Q_SIGNALS:
    void received(int signal);

private:
    void readSignal();

    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace orvane
