#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

class QSocketNotifier;

namespace orvane::downloads {

// The service's listening local socket. QLocalServer stops listening for good when one accept
// fails, which a process out of file descriptors meets at once: the service would hold its lock
// and answer nobody. This one keeps a descriptor in reserve; when an accept fails for want of
// descriptors, it gives the reserve up, accepts the waiting client, sends it `refusal` and closes
// it, then takes the reserve back. Clients are served again as soon as descriptors free up.
class LocalListener : public QObject
{
    Q_OBJECT
public:
    explicit LocalListener(QByteArray refusal, QObject *parent = nullptr);
    ~LocalListener() override; // stops listening and removes the socket file

    // Replaces a socket file left at `path` (the caller holds the lock that makes it ours), and
    // listens there; only the owner may connect (mode 0600, in the owner's private folder).
    bool listen(const QString &path, QString *error);

Q_SIGNALS:
    // A client; the receiver owns the descriptor.
    void connected(qintptr descriptor);

private:
    void acceptPending();
    void refuseOne();
    void pause();

    const QByteArray m_refusal;
    QString m_path;
    int m_socket = -1;
    int m_reserve = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer m_resume;
};

} // namespace orvane::downloads
