/*
 * Checks single-instance hand-off between real processes. Each test gives the player binary named
 * by ORVANE_PLAYER a fresh owner-only runtime folder through XDG_RUNTIME_DIR, so the
 * '<identifier>.lock' file and the '<identifier>.instance' socket are created there. Some tests
 * claim the primary role in-process with SingleInstance and watch argumentsReceived while a
 * launched player hands over. Others start the player as primary and then probe its socket, kill
 * it, freeze it, or replace it with a silent server that holds the lock. Several tests read
 * /proc/<pid>/cmdline to check that a token given on the command line is gone from there.
 */
#include "Bundle.h"
#include "OtherUser.h"
#include "SingleInstance.h"

#include <QDataStream>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using orvane::SingleInstance;

// Two real processes: this test and the app's own binary, sharing one runtime folder.
class TestSingleInstance : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // QtTest runs this before every test function, so each test starts with its own empty runtime
    // folder.
    void init();
    void laterLaunchHandsItsArgumentsOver();
    void laterLaunchOfTheAppReachesARunningApp();
    void crashedPrimaryLeavesNothingInTheWay();
    void largeArgumentsArriveWhole();
    void anotherUserCannotHandOver();
    void callbackLeavesTheCommandLineOfAPrimary();
    void unansweredLaunchLeavesWithoutItsToken();
    void frozenPrimaryMakesALaterLaunchLeave();

private:
    // captureErrors keeps the player's standard error for the test instead of showing it.
    QProcess *startPlayer(const QStringList &arguments, bool captureErrors = false);
    // The bundle identifier names both files in the runtime folder: key() + ".lock" and key() +
    // ".instance".
    QString key() const { return orvane::Bundle::main().identifier(); }
    QString instanceSocket() const { return m_runtime->path() + '/' + key() + ".instance"; }
    // What anyone on the machine can read of a process's command line.
    static QByteArray commandLine(qint64 pid);

    // Replaced in init(); its path is both the player's XDG_RUNTIME_DIR and the folder handed to
    // in-process SingleInstance objects, so both sides look for the same lock and socket.
    std::unique_ptr<QTemporaryDir> m_runtime;
};

void TestSingleInstance::init()
{
    // Replacing the pointer destroys the previous QTemporaryDir, which removes it, so a lock or
    // socket left by a killed process cannot reach the next test.
    m_runtime = std::make_unique<QTemporaryDir>();
    QVERIFY(m_runtime->isValid());
    // Owner-only access, as the XDG base directory rules require of a runtime directory.
    QFile::setPermissions(m_runtime->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QProcess *TestSingleInstance::startPlayer(const QStringList &arguments, bool captureErrors)
{
    // Parented to the test object, so the QProcess object is deleted along with it.
    auto *process = new QProcess(this);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Only the runtime folder is changed; the rest of the environment is inherited.
    env.insert("XDG_RUNTIME_DIR", m_runtime->path());
    process->setProcessEnvironment(env);
    process->setProgram(qEnvironmentVariable("ORVANE_PLAYER"));
    process->setArguments(arguments);
    // ForwardedErrorChannel passes the child's standard error straight through to the test's.
    // SeparateChannels keeps it for readAllStandardError(), which
    // frozenPrimaryMakesALaterLaunchLeave reads.
    process->setProcessChannelMode(
        captureErrors ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
    process->start();
    return process;
}

void TestSingleInstance::laterLaunchHandsItsArgumentsOver()
{
    SingleInstance primary(key(), m_runtime->path());
    // The test claims first, so the launched player must find this primary and hand its arguments
    // to it.
    QCOMPARE(primary.claim({}), SingleInstance::Role::Primary);
    QSignalSpy received(&primary, &SingleInstance::argumentsReceived);

    const QString url = "orvane-offline-player://auth?jwt=header.claims.signature";
    QProcess *second = startPlayer({url});
    QVERIFY(received.wait(10000));
    // The first emission, its first argument: exactly the URL, with no program name in front.
    QCOMPARE(received.first().first().toStringList(), QStringList {url});
    // Handing over must end the later launch with a normal exit and code 0, so no second app stays
    // running.
    QVERIFY(second->waitForFinished(10000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
}

void TestSingleInstance::laterLaunchOfTheAppReachesARunningApp()
{
    // No arguments: this player becomes the primary.
    QProcess *first = startPlayer({});
    QVERIFY(first->waitForStarted());
    // Ready once its socket answers.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QLocalSocket probe;
            probe.connectToServer(m_runtime->path() + '/' + key() + ".instance");
            return probe.waitForConnected(100);
        }(),
        15000);

    QProcess *second = startPlayer({"orvane-offline-player://auth?jwt=abc"});
    QVERIFY(second->waitForFinished(10000));
    QCOMPARE(second->exitCode(), 0);
    // Receiving the hand-off does not end the primary.
    QCOMPARE(first->state(), QProcess::Running);

    // terminate() sends SIGTERM, so the primary can shut down cleanly before the test ends.
    first->terminate();
    QVERIFY(first->waitForFinished(10000));
}

void TestSingleInstance::crashedPrimaryLeavesNothingInTheWay()
{
    QProcess *first = startPlayer({});
    // Once the socket file exists, the player has claimed the primary role.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_runtime->path() + '/' + key() + ".instance"), 15000);
    // kill() sends SIGKILL, so no cleanup runs in the player.
    first->kill();
    QVERIFY(first->waitForFinished(10000));
    // The lock file is left behind, yet the claim that follows must still return Primary.
    QVERIFY(QFile::exists(m_runtime->path() + '/' + key() + ".lock"));

    SingleInstance next(key(), m_runtime->path());
    QCOMPARE(next.claim({}), SingleInstance::Role::Primary);
    QSignalSpy received(&next, &SingleInstance::argumentsReceived);
    QProcess *later = startPlayer({"orvane-offline-player://auth?jwt=xyz"});
    QVERIFY(received.wait(10000));
    QVERIFY(later->waitForFinished(10000));
    QCOMPARE(later->exitCode(), 0);
}

QByteArray TestSingleInstance::commandLine(qint64 pid)
{
    // On Linux the arguments appear here separated by NUL bytes. If the file cannot be opened, for
    // example because the process is gone, an empty array is returned.
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestSingleInstance::largeArgumentsArriveWhole()
{
    SingleInstance primary(key(), m_runtime->path());
    QCOMPARE(primary.claim({}), SingleInstance::Role::Primary);
    QSignalSpy received(&primary, &SingleInstance::argumentsReceived);

    // 102400 characters. Every 97th one becomes the last digit of its index: i=0 gives '0', i=97
    // gives '7', i=194 gives '4'. A dropped or reordered chunk would therefore change the string.
    QString large(100 * 1024, u'a');
    for (int i = 0; i < large.size(); i += 97)
        large[i] = QChar(u'0' + i % 10);
    QProcess *second = startPlayer({large, QStringLiteral("second")});
    QVERIFY(received.wait(15000));
    // Both arguments, whole and in order.
    QCOMPARE(received.first().first().toStringList(), (QStringList {large, QStringLiteral("second")}));
    QVERIFY(second->waitForFinished(10000));
    QCOMPARE(second->exitCode(), 0);
}

void TestSingleInstance::anotherUserCannotHandOver()
{
    // Connecting as another user needs the helper's privileges; without them the test is skipped
    // rather than failed.
    if (!orvane::test::canActAsAnotherUser())
        QSKIP("needs root to connect as another user");
    SingleInstance primary(key(), m_runtime->path());
    QCOMPARE(primary.claim({}), SingleInstance::Role::Primary);
    QSignalSpy received(&primary, &SingleInstance::argumentsReceived);

    // A well-formed length-prefixed message: the quint32 size of the serialized list, then the
    // list. A refusal then depends on the peer and not on the framing.
    QByteArray payload;
    {
        // Each inner scope ends its QDataStream before the buffer it wrote is used.
        QDataStream out(&payload, QIODevice::WriteOnly);
        out << QStringList {QStringLiteral("orvane-offline-player://auth?jwt=planted")};
    }
    QByteArray frame;
    {
        QDataStream out(&frame, QIODevice::WriteOnly);
        out << quint32(payload.size());
    }
    // The other user must be refused, and no argumentsReceived may follow.
    QCOMPARE(orvane::test::connectAsAnotherUser(primary.socketPath(), frame + payload),
        orvane::test::OtherUserOutcome::refused);
    QCOMPARE(received.size(), 0);
}

void TestSingleInstance::callbackLeavesTheCommandLineOfAPrimary()
{
    // The browser's callback is what starts the app: it stays the primary for its whole life.
    QProcess *first = startPlayer({"orvane-offline-player://auth?jwt=secret-token-of-a-primary"});
    // Once the socket exists, the command line must still name the binary but hold neither the
    // token nor "jwt". QVERIFY2 prints the command line if this fails.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(instanceSocket()), 15000);
    const QByteArray cmdline = commandLine(first->processId());
    QVERIFY(cmdline.contains("orvane-player"));
    QVERIFY2(!cmdline.contains("jwt") && !cmdline.contains("secret-token"), cmdline.constData());
    first->terminate();
    QVERIFY(first->waitForFinished(10000));
}

void TestSingleInstance::unansweredLaunchLeavesWithoutItsToken()
{
    // A primary that holds the lock and accepts connections but never answers.
    QLockFile lock(m_runtime->path() + '/' + key() + ".lock");
    // tryLock(0) returns at once. Holding the lock makes the launched player see an existing
    // primary.
    QVERIFY(lock.tryLock(0));
    // Accepts connections but never reads or answers.
    QLocalServer silent;
    QVERIFY(silent.listen(instanceSocket()));

    QProcess *second = startPlayer({"orvane-offline-player://auth?jwt=secret-token-in-a-hand-off"});
    // Once it knocks, it has read its arguments: from then on, nobody may find the token.
    QVERIFY(silent.waitForNewConnection(15000));
    const QByteArray cmdline = commandLine(second->processId());
    QVERIFY(cmdline.contains("orvane-player"));
    QVERIFY2(!cmdline.contains("jwt") && !cmdline.contains("secret-token"), cmdline.constData());

    // It tries for a while, then leaves with a message instead of running as a second app.
    QVERIFY(second->waitForFinished(20000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 1);
}

void TestSingleInstance::frozenPrimaryMakesALaterLaunchLeave()
{
    QProcess *first = startPlayer({});
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QLocalSocket probe;
            probe.connectToServer(instanceSocket());
            return probe.waitForConnected(100);
        }(),
        15000);
    // SIGSTOP freezes the primary: its socket stays in place, but nothing in the process handles
    // it.
    QCOMPARE(::kill(pid_t(first->processId()), SIGSTOP), 0);

    // Standard error is captured so the message can be checked.
    QProcess *second = startPlayer({"orvane-offline-player://auth?jwt=abc"}, true);
    QVERIFY(second->waitForFinished(20000));
    QCOMPARE(second->exitCode(), 1);
    QVERIFY(second->readAllStandardError().contains("does not respond"));

    ::kill(pid_t(first->processId()), SIGCONT);
    // Freezing and resuming did not end the primary.
    QCOMPARE(first->state(), QProcess::Running);
    first->terminate();
    QVERIFY(first->waitForFinished(10000));
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
