#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QThread>

Q_LOGGING_CATEGORY(lcInstance, "orvane.platform.instance")

namespace orvane {

namespace {
constexpr int handOffTimeoutMs = 3000;
constexpr quint32 maxHandOffBytes = 64 * 1024;
const QByteArray ack = QByteArrayLiteral("ok\n");

QString safeName(const QString &key)
{
    // The key is our own identifier, but keep the file name plain whatever it holds.
    QString name;
    for (const QChar c : key)
        name += (c.isLetterOrNumber() || c == u'.' || c == u'-') ? c : u'_';
    return name.isEmpty() ? QStringLiteral("orvane") : name;
}
} // namespace

SingleInstance::SingleInstance(const QString &key, const QString &runtimeDir, QObject *parent)
    : QObject(parent)
{
    QString dir = runtimeDir;
    if (dir.isEmpty())
        dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QDir::tempPath();
    const QString base = dir + u'/' + safeName(key);
    m_socketPath = base + QStringLiteral(".instance");
    m_lock = std::make_unique<QLockFile>(base + QStringLiteral(".lock"));
    m_lock->setStaleLockTime(0); // held for the primary's whole life; stale only if its pid died

    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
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
    // Two launches at once: the lock decides who is primary. The loser may reach the socket a
    // moment before the winner listens, so it keeps trying until the deadline.
    const QDeadlineTimer deadline(handOffTimeoutMs);
    while (!deadline.hasExpired()) {
        if (m_lock->tryLock(0)) {
            QLocalServer::removeServer(m_socketPath); // left behind by a primary that crashed
            m_server.setSocketOptions(QLocalServer::UserAccessOption);
            if (!m_server.listen(m_socketPath)) {
                qCWarning(lcInstance) << "cannot listen for other launches:" << m_server.errorString();
                return Role::Failed;
            }
            return Role::Primary;
        }
        if (m_lock->error() == QLockFile::PermissionError) {
            qCWarning(lcInstance) << "cannot create the instance lock";
            return Role::Failed;
        }
        if (handOff(arguments))
            return Role::Secondary;
        QThread::msleep(50);
    }
    return Role::Failed;
}

bool SingleInstance::handOff(const QStringList &arguments)
{
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    if (!socket.waitForConnected(500))
        return false;
    QByteArray payload;
    {
        QDataStream out(&payload, QIODevice::WriteOnly);
        out << arguments;
    }
    QByteArray frame;
    {
        QDataStream out(&frame, QIODevice::WriteOnly);
        out << quint32(payload.size());
    }
    socket.write(frame + payload);
    if (!socket.waitForBytesWritten(handOffTimeoutMs))
        return false;
    // Wait for the primary to confirm, so a launch never exits with its arguments lost.
    QByteArray reply;
    while (reply.size() < ack.size() && socket.waitForReadyRead(handOffTimeoutMs))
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
