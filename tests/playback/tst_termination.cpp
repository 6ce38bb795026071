/*
 * Starts the local service and launches the separate termination probe, which reads the service's
 * analytics endpoint, a storage directory and a package to play from environment variables. Once
 * the probe prints "playing", the test sends it SIGTERM, SIGINT or SIGHUP. The probe must then
 * exit normally with code 0, and the service must have received a Playback Stopped event.
 */
#include "LocalService.h"

#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// kill, Ctrl-C and a closed terminal end a real process through the same termination step as
// Quit: the film that was playing is reported stopped, and the report reaches the server.
class TestTermination : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void signalsRunTheTerminationStep_data();
    void signalsRunTheTerminationStep();
};

void TestTermination::signalsRunTheTerminationStep_data()
{
    QTest::addColumn<int>("signal");
    QTest::addRow("SIGTERM") << int(SIGTERM);
    QTest::addRow("SIGINT") << int(SIGINT);
    QTest::addRow("SIGHUP") << int(SIGHUP);
}

void TestTermination::signalsRunTheTerminationStep()
{
    QFETCH(int, signal);
    orvane::localservice::LocalService service;
    QVERIFY(service.start() > 0);
    QTemporaryDir storage;
    QVERIFY(storage.isValid());

    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ORVANE_ANALYTICS_ENDPOINT", service.analyticsEndpoint().toString());
    environment.insert("ORVANE_ANALYTICS_STORAGE", storage.path());
    environment.insert("ORVANE_PACKAGE", qEnvironmentVariable("ORVANE_PLAYBACK_MEDIA") + "/good/master.m3u8");
    probe.setProcessEnvironment(environment);
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe.start(qEnvironmentVariable("ORVANE_TERMINATION_PROBE"), {});
    QVERIFY(probe.waitForStarted(10000));
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT((output += probe.readAllStandardOutput()).contains("playing"), 30000);
    // No analytics have arrived before the signal, so a Playback Stopped seen afterwards comes
    // from the termination step.
    QCOMPARE(service.analyticsMessages().size(), 0);

    QCOMPARE(::kill(pid_t(probe.processId()), signal), 0);
    QVERIFY(probe.waitForFinished(20000));
    // An unhandled signal of these kinds ends the process abnormally, so a normal exit with code 0
    // shows the probe caught it and ran its own shutdown.
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QCOMPARE(probe.exitCode(), 0);
    QStringList events;
    for (const auto &message : service.analyticsMessages())
        events << message.toObject().value("event").toString();
    QVERIFY2(events.contains("Playback Stopped"), qPrintable(events.join(", ")));
}

QTEST_GUILESS_MAIN(TestTermination)
#include "tst_termination.moc"
