#include "DownloadProtocol.h"
#include "DownloadServiceSession.h"
#include "OtherUser.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QUuid>

#include <csignal>

using namespace orvane::downloads;

// The download service answers only processes of its own user: its socket lives in the user's
// private runtime folder, and the service checks each client's user id as well.
class TestServicePeers : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void anotherUserIsRefused();
};

void TestServicePeers::anotherUserIsRefused()
{
    if (!orvane::test::canActAsAnotherUser())
        QSKIP("needs root to connect as another user");
    qputenv("ORVANE_DOWNLOADD_IDLE_MS", "3000");
    const QString id = QStringLiteral("test.") + QUuid::createUuid().toString(QUuid::WithoutBraces)
        + QStringLiteral(".downloads");
    DownloadServiceSession session(id);
    QTRY_VERIFY_WITH_TIMEOUT(session.isConnected(), 15000);
    const QString socket = ServicePaths::socketPath(id);
    QVERIFY(!socket.startsWith(QDir::tempPath() + QStringLiteral("/runtime-")));

    // The same malformed line: our own user is told what is wrong, another user meets a closed door.
    const QByteArray line("not a message\n");
    QCOMPARE(orvane::test::connectAsAnotherUser(socket, line), orvane::test::OtherUserOutcome::refused);
    QCOMPARE(orvane::test::connectAsAnotherUser(socket, line, 20000, ::geteuid()),
        orvane::test::OtherUserOutcome::answered);
    QVERIFY(session.isConnected());

    QFile lock(socket + QStringLiteral(".lock"));
    QVERIFY(lock.open(QIODevice::ReadOnly));
    ::kill(pid_t(lock.readLine().trimmed().toLongLong()), SIGKILL);
    QDir(ServicePaths::dataFolder(id)).removeRecursively();
}

QTEST_GUILESS_MAIN(TestServicePeers)
#include "tst_servicepeers.moc"
