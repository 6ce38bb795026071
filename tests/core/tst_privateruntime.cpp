/*
 * Tests privateRuntimeFolder, which returns a folder path, or an empty string with a reason
 * written to problem. Each row points XDG_RUNTIME_DIR and XDG_CACHE_HOME into a fresh temporary
 * root and prepares the runtime folder and any earlier fallback in a given condition. It then
 * checks either the chosen path, which must be owned by the effective user with mode 0700, or the
 * empty result and its reason. init records both variables and cleanup puts them back, so one
 * row's settings do not reach the next.
 */
#include "OtherUser.h"
#include "PrivateRuntime.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvane;

// Where sockets and locks live: the runtime folder when it is really private, else a private
// folder under the cache folder, never anything another user could have made or can enter.
class TestPrivateRuntime : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void runtimeFolderOrPrivateFallback_data();
    void runtimeFolderOrPrivateFallback();

private:
    // init recreates this for each row, so every row starts from an empty root. Resetting it in
    // cleanup removes the temporary folder and everything the row made.
    std::unique_ptr<QTemporaryDir> m_root;
    // These hold the two XDG variables as init found them, and cleanup writes them back.
    QByteArray m_savedRuntime;
    QByteArray m_savedCache;
};

namespace {

// lstat reads the permission bits without following links. The mask drops the type and the sticky
// bit, so a folder at 01777 reads as 0777. If lstat fails, the zeroed struct yields 0, which never
// matches 0700.
mode_t modeOf(const QString &path)
{
    struct stat info
    {
    };
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 0777;
}

} // namespace

void TestPrivateRuntime::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    m_savedCache = qgetenv("XDG_CACHE_HOME");
}

void TestPrivateRuntime::cleanup()
{
    qputenv("XDG_RUNTIME_DIR", m_savedRuntime);
    qputenv("XDG_CACHE_HOME", m_savedCache);
    m_root.reset();
}

void TestPrivateRuntime::runtimeFolderOrPrivateFallback_data()
{
    // How the runtime folder is, and how an earlier fallback folder was left ("" for none).
    QTest::addColumn<QString>("runtime");
    // Values are 'private', 'open' (mode 0755), 'foreign' (owned by nobody) or 'link' (a symlink
    // to a folder elsewhere).
    QTest::addColumn<QString>("fallback");
    // "runtime", "fallback", or "" when no folder may be used.
    QTest::addColumn<QString>("expected");

    QTest::addRow("private runtime folder") << "private"
                                            << ""
                                            << "runtime";
    QTest::addRow("no runtime folder") << "unset"
                                       << ""
                                       << "fallback";
    QTest::addRow("runtime folder missing") << "missing"
                                            << ""
                                            << "fallback";
    // Mode 01777 is writable by everyone, with the sticky bit set.
    QTest::addRow("runtime folder open to all, like /tmp") << "shared"
                                                           << ""
                                                           << "fallback";
    QTest::addRow("runtime folder of another user") << "foreign"
                                                    << ""
                                                    << "fallback";
    // A fallback that an earlier run left at 0700 is taken as it is.
    QTest::addRow("earlier fallback reused") << "unset"
                                             << "private"
                                             << "fallback";
    QTest::addRow("earlier fallback too open is closed") << "unset"
                                                         << "open"
                                                         << "fallback";
    // Someone placed a link or a folder of their own there first: nothing is used.
    QTest::addRow("fallback squatted by a link") << "unset"
                                                 << "link"
                                                 << "";
    QTest::addRow("fallback squatted by another user") << "unset"
                                                       << "foreign"
                                                       << "";
}

void TestPrivateRuntime::runtimeFolderOrPrivateFallback()
{
    QFETCH(QString, runtime);
    QFETCH(QString, fallback);
    QFETCH(QString, expected);
    // Giving a folder to nobody needs chown to another user, so these rows run only when the test
    // can act as one.
    if ((runtime == "foreign" || fallback == "foreign") && !test::canActAsAnotherUser())
        QSKIP("needs root to give a folder to another user");

    const QString runtimePath = m_root->filePath("runtime");
    const QString cache = m_root->filePath("cache");
    const QString fallbackPath = cache + "/orvane-runtime";
    QVERIFY(QDir().mkpath(cache));
    // Pointing XDG_CACHE_HOME at the temporary root keeps the fallback inside it, at
    // cache/orvane-runtime.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache));
    if (runtime == "unset") {
        qunsetenv("XDG_RUNTIME_DIR");
    } else {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimePath));
        if (runtime != "missing") {
            // The umask reduces the mode given to mkdir but not the one given to chmod. That is
            // why 01777 is set afterwards rather than passed here.
            QVERIFY(::mkdir(QFile::encodeName(runtimePath).constData(), 0700) == 0);
            if (runtime == "shared")
                QVERIFY(::chmod(QFile::encodeName(runtimePath).constData(), 01777) == 0);
            if (runtime == "foreign")
                QVERIFY(::chown(QFile::encodeName(runtimePath).constData(), test::nobody, test::nobody) == 0);
        }
    }
    const QString elsewhere = m_root->filePath("elsewhere");
    if (fallback == "private" || fallback == "open" || fallback == "foreign")
        QVERIFY(::mkdir(QFile::encodeName(fallbackPath).constData(), fallback == "open" ? 0755 : 0700) == 0);
    if (fallback == "foreign")
        QVERIFY(::chown(QFile::encodeName(fallbackPath).constData(), test::nobody, test::nobody) == 0);
    if (fallback == "link") {
        QVERIFY(QDir().mkpath(elsewhere));
        // The link points at a folder the test user owns, yet the expected result is still no
        // folder.
        QVERIFY(QFile::link(elsewhere, fallbackPath));
    }

    QString problem;
    const QString folder = privateRuntimeFolder(&problem);
    if (expected.isEmpty()) {
        QVERIFY(folder.isEmpty());
        // A refusal always comes with a reason in problem.
        QVERIFY(!problem.isEmpty());
        return;
    }
    QCOMPARE(folder, expected == "runtime" ? runtimePath : fallbackPath);
    const QFileInfo info(folder);
    // QFileInfo::isDir follows links, so isSymLink is checked as well to tell a real folder from a
    // link to one.
    QVERIFY(info.isDir() && !info.isSymLink());
    QCOMPARE(info.ownerId(), uint(::geteuid()));
    QCOMPARE(modeOf(folder), mode_t(0700));
    // Nothing is ever put in the shared temporary folder.
    QVERIFY(!folder.startsWith(QDir::tempPath() + "/runtime-"));
}

QTEST_GUILESS_MAIN(TestPrivateRuntime)
#include "tst_privateruntime.moc"
