#include "DownloadProtocol.h"
#include "DownloadServiceSession.h"
#include "ServiceProcess.h"
#include "TaskWait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <QUuid>

#include <csignal>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace orvane::downloads;

namespace {

// A client of our own making, on the socket itself: it reads only when told to.
int connectRaw(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), size_t(std::min<qsizetype>(name.size(), 100)));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n
            = ::send(fd, bytes.constData() + written, size_t(bytes.size() - written), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

// The service has closed its end; what it sent before may still wait unread.
bool peerClosed(int fd)
{
    pollfd p {fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// The first line the service sends, within the time.
QByteArray firstLine(int fd, int ms)
{
    QByteArray bytes;
    QDeadlineTimer deadline(ms);
    while (!bytes.contains('\n') && !deadline.hasExpired()) {
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, int(std::min<qint64>(deadline.remainingTime(), 200))) != 1)
            continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        bytes.append(buffer, n);
    }
    return bytes.left(bytes.indexOf('\n') + 1);
}

QString newIdentifier()
{
    return QStringLiteral("test.") + QUuid::createUuid().toString(QUuid::WithoutBraces)
        + QStringLiteral(".downloads");
}

} // namespace

// What a client can cost the download service: not its memory, not its descriptors.
class TestServiceLimits : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void aClientThatDoesNotReadIsDropped();
    void runningOutOfDescriptorsRefusesPolitelyAndRecovers();

private:
    QString m_id;
};

void TestServiceLimits::initTestCase()
{
    qputenv("ORVANE_DOWNLOADD_IDLE_MS", "3000");
}

void TestServiceLimits::cleanup()
{
    orvane::test::signalService(m_id, SIGKILL);
    QDir(ServicePaths::dataFolder(m_id)).removeRecursively();
}

void TestServiceLimits::aClientThatDoesNotReadIsDropped()
{
    m_id = newIdentifier();
    DownloadServiceSession session(m_id);
    QTRY_VERIFY_WITH_TIMEOUT(session.isConnected(), 15000);
    // Tasks that are never started make every answer to "list" some kilobytes.
    for (int i = 0; i < 20; ++i)
        session.makeAssetDownloadTask({QUrl(QStringLiteral("http://127.0.0.1:9/film-%1/master.m3u8").arg(i)),
                                          QStringLiteral("A film"), std::nullopt, true},
            QStringLiteral("rental-%1").arg(i));
    // The first list may still be the answer to the greeting, sent before the tasks were made.
    QTRY_COMPARE_WITH_TIMEOUT(orvane::test::waitFor(session.allTasks()).size(), 20, 15000);
    // Its sources may carry signed addresses: the table is for its owner's eyes only.
    QCOMPARE(int(QFile::permissions(ServicePaths::taskTablePath(m_id)) & 0x0777), 0x0600);

    // Asks for the list thousands of times, some 60 MB of answers, and reads none of them.
    const int rogue = connectRaw(ServicePaths::socketPath(m_id));
    QVERIFY(rogue >= 0);
    QByteArray requests;
    for (int i = 0; i < 10000; ++i)
        requests += encodeMessage(Message::list);
    // The service may close on it before it has sent them all.
    writeAll(rogue, requests);
    QTRY_VERIFY_WITH_TIMEOUT(peerClosed(rogue), 60000);
    ::close(rogue);

    // Everyone else is served as before.
    QVERIFY(session.isConnected());
    QCOMPARE(orvane::test::waitFor(session.allTasks()).size(), 20);
}

void TestServiceLimits::runningOutOfDescriptorsRefusesPolitelyAndRecovers()
{
    m_id = newIdentifier();
    QProcess service;
    service.setChildProcessModifier([] {
        const rlimit few {48, 48};
        ::setrlimit(RLIMIT_NOFILE, &few);
    });
    service.setStandardOutputFile(QProcess::nullDevice());
    service.start(qEnvironmentVariable("ORVANE_DOWNLOADD"),
        {QStringLiteral("serve"), QStringLiteral("--session"), m_id});
    QVERIFY(service.waitForStarted(5000));
    const QString socket = ServicePaths::socketPath(m_id);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 10000);

    // More clients than it has descriptors for: each is answered, by its task list or by a refusal.
    QList<int> clients;
    int answered = 0, refused = 0;
    for (int i = 0; i < 80; ++i) {
        const int fd = connectRaw(socket);
        QVERIFY(fd >= 0);
        clients << fd;
        writeAll(fd, encodeMessage(Message::hello)); // a refused client may be closed already
        const QByteArray line = firstLine(fd, 10000);
        if (line.contains("\"type\":\"tasks\"")) {
            ++answered;
        } else {
            QVERIFY2(
                line.contains("\"type\":\"error\"") && line.contains("file descriptors"), line.constData());
            ++refused;
        }
    }
    QVERIFY(answered > 0);
    QVERIFY(refused > 0);
    QCOMPARE(service.state(), QProcess::Running);

    // Our own client, refused again and again, asks less and less often rather than 50 times a
    // second, which would only keep the service short of descriptors.
    DownloadServiceSession session(m_id);
    QList<qint64> connections;
    QElapsedTimer clock;
    clock.start();
    connect(&session, &DownloadServiceSession::connectedChanged, this, [&](bool connected) {
        if (connected)
            connections << clock.elapsed();
    });
    QTRY_VERIFY_WITH_TIMEOUT(connections.size() >= 6, 30000);
    QVERIFY2(connections.last() - connections.at(connections.size() - 2) >= 300,
        qPrintable(QStringLiteral("attempts at %1 ms").arg([&] {
            QStringList list;
            for (qint64 at : std::as_const(connections))
                list << QString::number(at);
            return list.join(QStringLiteral(", "));
        }())));

    // Once clients leave, newcomers are served again.
    for (int fd : std::as_const(clients))
        ::close(fd);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const int fd = connectRaw(socket);
            const bool served = fd >= 0 && writeAll(fd, encodeMessage(Message::hello))
                && firstLine(fd, 5000).contains("\"type\":\"tasks\"");
            if (fd >= 0)
                ::close(fd);
            return served;
        }(),
        20000);
    QCOMPARE(service.state(), QProcess::Running);
    QTRY_VERIFY_WITH_TIMEOUT(session.isConnected(), 20000);
    service.kill();
    service.waitForFinished(5000);
}

QTEST_GUILESS_MAIN(TestServiceLimits)
#include "tst_servicelimits.moc"
