#include "SingleInstance.h"

#include "PrivateRuntime.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QThread>

Q_LOGGING_CATEGORY(lcInstance, "orvane.platform.instance")

namespace orvane {

namespace {
// How long a later launch keeps trying to reach the running instance before it gives up.
constexpr int handOffTimeoutMs = 3000;
const QByteArray ack = QByteArrayLiteral("ok\n");

QString safeName(const QString &key)
{
    // The key is our own identifier, but keep the file name plain whatever it holds.
    QString name;
    for (const QChar c : key)
        name += (c.isLetterOrNumber() || c == u'.' || c == u'-') ? c : u'_';
    return name.isEmpty() ? QStringLiteral("orvane") : name;
}

int remainingMs(const QDeadlineTimer &deadline)
{
    return int(std::max<qint64>(1, deadline.remainingTime()));
}
} // namespace

SingleInstance::SingleInstance(const QString &key, const QString &runtimeDir, QObject *parent)
    : QObject(parent)
{
    const QString dir = runtimeDir.isEmpty()      ? privateRuntimeFolder(&m_problem)
        : isPrivateFolder(runtimeDir, &m_problem) ? runtimeDir
                                                  : QString();
    if (!dir.isEmpty()) {
        const QString base = dir + u'/' + safeName(key);
        m_socketPath = base + QStringLiteral(".instance");
        m_lock = std::make_unique<QLockFile>(base + QStringLiteral(".lock"));
        m_lock->setStaleLockTime(0); // held for the primary's whole life; stale only if its pid died
    }

    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            if (!peerIsThisUser(socket->socketDescriptor())) {
                qCWarning(lcInstance) << "refused a hand-off from another user";
                socket->abort();
                socket->deleteLater();
                continue;
            }
            connect(socket, &QLocalSocket::readyRead, socket, [this, socket] { readHandOff(socket); });
            readHandOff(socket);
        }
    });
}

SingleInstance::~SingleInstance()
{
    m_server.close();
}

SingleInstance::Role SingleInstance::claim(const QStringList &arguments)
{
    if (!m_lock) {
        qCWarning(lcInstance) << "no private folder for the instance lock:" << m_problem;
        return Role::Failed;
    }
    // Two launches at once: the lock decides who is primary. The loser may reach the socket a
    // moment before the winner listens, so it keeps trying until the deadline.
    const QDeadlineTimer deadline(handOffTimeoutMs);
    do {
        if (m_lock->tryLock(0)) {
            QLocalServer::removeServer(m_socketPath); // left behind by a primary that crashed
            m_server.setSocketOptions(QLocalServer::UserAccessOption);
            // Holding the lock is what makes this the one instance; without the socket it only
            // misses later launches' arguments.
            if (!m_server.listen(m_socketPath))
                qCWarning(lcInstance) << "cannot listen for other launches:" << m_server.errorString();
            return Role::Primary;
        }
        if (m_lock->error() == QLockFile::PermissionError) {
            m_problem = QStringLiteral("cannot create the instance lock");
            qCWarning(lcInstance) << m_problem;
            return Role::Failed;
        }
        if (handOff(arguments, deadline))
            return Role::Secondary;
        QThread::msleep(50);
    } while (!deadline.hasExpired());
    m_problem = QStringLiteral("the running instance did not answer");
    return Role::Unanswered;
}

bool SingleInstance::handOff(const QStringList &arguments, const QDeadlineTimer &deadline)
{
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    if (!socket.waitForConnected(std::min(500, remainingMs(deadline))))
        return false;
    // Whatever listens there must be ours before it is given a sign-in token.
    if (!peerIsThisUser(socket.socketDescriptor())) {
        qCWarning(lcInstance) << "the instance socket belongs to another user";
        return false;
    }
    QByteArray payload;
    {
        QDataStream out(&payload, QIODevice::WriteOnly);
        out << arguments;
    }
    if (quint32(payload.size()) > maxHandOffBytes) {
        qCWarning(lcInstance) << "the arguments are too large to hand over";
        return false;
    }
    QByteArray frame;
    {
        QDataStream out(&frame, QIODevice::WriteOnly);
        out << quint32(payload.size());
    }
    socket.write(frame + payload);
    // A large hand-off leaves in several writes; each wait returns after one of them.
    while (socket.bytesToWrite() > 0) {
        if (deadline.hasExpired() || !socket.waitForBytesWritten(remainingMs(deadline)))
            return false;
    }
    // Wait for the primary to confirm, so a launch never exits with its arguments lost.
    QByteArray reply;
    while (
        reply.size() < ack.size() && !deadline.hasExpired() && socket.waitForReadyRead(remainingMs(deadline)))
        reply += socket.readAll();
    return reply.startsWith(ack);
}

void SingleInstance::readHandOff(QLocalSocket *socket)
{
    const QByteArray buffered = socket->peek(socket->bytesAvailable());
    if (buffered.size() < 4)
        return;
    quint32 size = 0;
    QDataStream header(buffered);
    header >> size;
    if (size > maxHandOffBytes) {
        qCWarning(lcInstance) << "refused an oversized hand-off from another launch";
        socket->abort();
        return;
    }
    if (quint32(buffered.size()) < 4 + size)
        return;
    socket->read(4);
    QStringList arguments;
    QDataStream stream(socket->read(size));
    stream >> arguments;
    if (stream.status() != QDataStream::Ok) {
        socket->abort();
        return;
    }
    socket->write(ack);
    socket->flush();
    qCDebug(lcInstance) << "another launch handed over" << arguments.size() << "argument(s)";
    Q_EMIT argumentsReceived(arguments);
}

} // namespace orvane
