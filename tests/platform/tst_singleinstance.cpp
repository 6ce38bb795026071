#include "Bundle.h"
#include "SingleInstance.h"

#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using orvane::SingleInstance;

// Two real processes: this test and the app's own binary, sharing one runtime folder.
class TestSingleInstance : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void laterLaunchHandsItsArgumentsOver();
    void laterLaunchOfTheAppReachesARunningApp();
    void crashedPrimaryLeavesNothingInTheWay();

private:
    QProcess *startPlayer(const QStringList &arguments);
    QString key() const { return orvane::Bundle::main().identifier(); }

    std::unique_ptr<QTemporaryDir> m_runtime;
};

void TestSingleInstance::init()
{
    m_runtime = std::make_unique<QTemporaryDir>();
    QVERIFY(m_runtime->isValid());
    QFile::setPermissions(m_runtime->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QProcess *TestSingleInstance::startPlayer(const QStringList &arguments)
{
    auto *process = new QProcess(this);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", m_runtime->path());
    process->setProcessEnvironment(env);
    process->setProgram(qEnvironmentVariable("ORVANE_PLAYER"));
    process->setArguments(arguments);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start();
    return process;
}

void TestSingleInstance::laterLaunchHandsItsArgumentsOver()
{
    SingleInstance primary(key(), m_runtime->path());
    QCOMPARE(primary.claim({}), SingleInstance::Role::Primary);
    QSignalSpy received(&primary, &SingleInstance::argumentsReceived);

    const QString url = "orvane-offline-player://auth?jwt=header.claims.signature";
    QProcess *second = startPlayer({url});
    QVERIFY(received.wait(10000));
    QCOMPARE(received.first().first().toStringList(), QStringList {url});
    QVERIFY(second->waitForFinished(10000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
}

void TestSingleInstance::laterLaunchOfTheAppReachesARunningApp()
{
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
    QCOMPARE(first->state(), QProcess::Running);

    first->terminate();
    QVERIFY(first->waitForFinished(10000));
}

void TestSingleInstance::crashedPrimaryLeavesNothingInTheWay()
{
    QProcess *first = startPlayer({});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_runtime->path() + '/' + key() + ".instance"), 15000);
    first->kill();
    QVERIFY(first->waitForFinished(10000));
    QVERIFY(QFile::exists(m_runtime->path() + '/' + key() + ".lock"));

    SingleInstance next(key(), m_runtime->path());
    QCOMPARE(next.claim({}), SingleInstance::Role::Primary);
    QSignalSpy received(&next, &SingleInstance::argumentsReceived);
    QProcess *later = startPlayer({"orvane-offline-player://auth?jwt=xyz"});
    QVERIFY(received.wait(10000));
    QVERIFY(later->waitForFinished(10000));
    QCOMPARE(later->exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
