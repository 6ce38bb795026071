// Without a reachable secret service the session lives in memory only: never in a file.
#include "Keychain.h"
#include "OrvaneAPI.h"
#include "ServiceTestSupport.h"

#include <QDirIterator>
#include <QTest>

using namespace orvane;
using namespace orvane::test;

class TestNoSecretService : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void sessionStaysInMemory();
};

void TestNoSecretService::sessionStaysInMemory()
{
    Sandbox sandbox;
    const QTemporaryDir home;
    // HOME points at a fresh temporary directory, so any file written under the home directory
    // lands inside the tree that the scan at the end searches.
    qputenv("HOME", home.path().toLocal8Bit());
    const Keychain keychain(sandbox.keychainService);
    // With no session bus, the save still finishes but reports false, and the load below finishes
    // with an empty inner value; both checks rely on the keychain settling instead of hanging.
    const Outcome<bool> saved = run(keychain.save("secret"));
    QVERIFY(saved.finished);
    QCOMPARE(saved.value, false);
    const Outcome<std::optional<QByteArray>> loaded = run(keychain.load());
    QVERIFY(loaded.finished);
    QCOMPARE(*loaded.value, std::nullopt);

    UsageReporter usage(nullptr);
    OrvaneAPI api(sandbox.dependencies(&usage));
    const QString token = tokenFor("u-1", QDateTime::currentDateTimeUtc().addDays(1));
    api.completeOAuthSignIn(QUrl("orvane-offline-player://auth?jwt=" + token));
    QVERIFY(api.isSignedIn());
    // Waits until queued keychain work has drained, so no late save can slip in after the relaunch
    // and the file scan.
    QTRY_VERIFY_WITH_TIMEOUT(!Keychain::isBusy(), 10000);

    // A second client over the same sandbox stands for the next launch; it must not come back
    // signed in.
    OrvaneAPI relaunched(sandbox.dependencies(&usage));
    QVERIFY(run(relaunched.restoreSession()).finished);
    QVERIFY(!relaunched.isSignedIn());

    // No plaintext fallback anywhere this process could write.
    for (const QString &root : {sandbox.dataHome.path(), home.path()}) {
        // Hidden files and subdirectories are included, so dot-directories under HOME are searched
        // too.
        QDirIterator files(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(!file.readAll().contains(token.toUtf8()), qPrintable(file.fileName()));
        }
    }
}

int main(int argc, char **argv)
{
    // A session bus that does not exist: no secret service can answer.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvane-test-bus");
    // The bus address is set before the application object exists, so it is already in place when
    // the test runs.
    QCoreApplication app(argc, argv);
    TestNoSecretService test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_nosecretservice.moc"
