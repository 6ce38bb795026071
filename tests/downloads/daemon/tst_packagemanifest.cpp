/*
 * Checks the package manifest helpers against real files in temporary folders. Saving then loading
 * a manifest must keep its fields. A folder scan must pick the newest complete package made from a
 * given address. A manifest that cannot be accepted must be renamed aside with its bytes intact.
 * Journal lines appended after the manifest must fold back into it, and a torn last line must be
 * skipped. makePackage writes the one-file fixtures the scan reads, and each test owns its own
 * QTemporaryDir, so no state passes between slots.
 */
#include "PackageManifest.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace orvane::downloads;

namespace {

// The address the scan is asked about; one fixture gets a different address, so the scan must
// compare sources and not only completeness.
const QUrl film("http://127.0.0.1:1/media/film/hls/master.m3u8");

// completedAt is written only when complete is true, so an unfinished fixture carries no
// completion time. QVERIFY inside this void helper returns from the helper alone, not from the
// calling test.
void makePackage(const QString &folder, const QUrl &source, bool complete, const QDateTime &completedAt)
{
    QDir().mkpath(folder);
    PackageManifest m;
    m.source = source;
    m.complete = complete;
    // Creation sits 60 seconds before completion: a completion at now - 3600 s gives a creation at
    // now - 3660 s.
    m.createdAt = completedAt.addSecs(-60);
    if (complete)
        m.completedAt = completedAt;
    m.files.append(
        PackageFile {"video/00000.ts", QUrl("http://127.0.0.1:1/media/film/hls/v/0.ts"), -1, -1, 10, "ab"});
    QVERIFY(saveManifest(folder, m));
}

} // namespace

class TestPackageManifest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void roundTrips();
    void findsTheNewestCompletePackageOfAnAddress();
    void setsAnUnreadableManifestAside_data();
    void setsAnUnreadableManifestAside();
    void foldsTheJournalSkippingTornLines();
};

// Fills every kind of field: an escaped address with a query, a variant with size and codecs, a
// ranged file with a checksum, and a file whose size and checksum are unknown. After a save and
// load a sample of them is checked; complete is left at its default and must still load as false.
void TestPackageManifest::roundTrips()
{
    QTemporaryDir dir;
    PackageManifest m;
    m.source = QUrl("https://media.example/a%20b/hls/master.m3u8?token=x");
    m.requestedPeakBitRate = 3000000;
    m.variant = PackageVariant {
        3000000, 2500000, QSize(1280, 720), "avc1.64001f,mp4a.40.2", QUrl("https://media.example/v720.m3u8")};
    m.duration = 61.44;
    m.createdAt = QDateTime::currentDateTimeUtc();
    m.files = {PackageFile {"video/00000.ts", QUrl("https://media.example/s0.ts"), 100, 200, 200, "00ff"},
        PackageFile {"audio1/00000.ts", QUrl("https://media.example/a0.ts"), -1, -1, -1, {}}};
    QVERIFY(saveManifest(dir.path(), m));
    const std::optional<PackageManifest> back = loadManifest(dir.path());
    QVERIFY(back);
    QCOMPARE(back->source, m.source);
    QCOMPARE(back->requestedPeakBitRate, m.requestedPeakBitRate);
    QCOMPARE(back->variant.resolution, QSize(1280, 720));
    QCOMPARE(back->variant.averageBitRate, 2500000);
    QCOMPARE(back->files.size(), 2);
    QCOMPARE(back->files[0].rangeOffset, 100);
    QCOMPARE(back->files[0].sha256, QByteArray("00ff"));
    // The -1 written for an unknown size must come back as -1 rather than as zero.
    QCOMPARE(back->files[1].size, -1);
    QVERIFY(!back->complete);
}

void TestPackageManifest::findsTheNewestCompletePackageOfAnAddress()
{
    QTemporaryDir root;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Both a folder that does not exist and an empty folder must yield no package.
    QCOMPARE(findPackageInFolder(root.filePath("missing"), film), std::nullopt);
    QCOMPARE(findPackageInFolder(root.path(), film), std::nullopt);

    // Of these six entries only a-older and b-newer are complete packages of film, and b-newer
    // finished 3540 seconds later, so it wins. The scan must pass over the newer unfinished
    // package, the package of another address, the folder without a manifest and the plain file.
    makePackage(root.filePath("a-older"), film, true, now.addSecs(-3600));
    makePackage(root.filePath("b-newer"), film, true, now.addSecs(-60));
    makePackage(root.filePath("c-unfinished"), film, false, now);
    makePackage(
        root.filePath("d-other-film"), QUrl("http://127.0.0.1:1/media/other/hls/master.m3u8"), true, now);
    QDir().mkpath(root.filePath("e-no-manifest"));
    QFile stray(root.filePath("f-a-file"));
    QVERIFY(stray.open(QIODevice::WriteOnly));

    // The scan returns an absolute folder path, so the expectation is the absolute form of
    // b-newer.
    QCOMPARE(findPackageInFolder(root.path(), film),
        std::optional<QString>(QDir(root.path()).absoluteFilePath("b-newer")));
}

// Each row is one kind of manifest the loader must refuse: broken JSON, a value that is not an
// object, an unknown version, a file path that climbs out of the package, an absolute file path,
// and a file longer than maxFileBytes. In the last row the padding alone reaches that size, so the
// whole text exceeds it.
void TestPackageManifest::setsAnUnreadableManifestAside_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addRow("not json") << QByteArray("{\"source\": ");
    QTest::addRow("not an object") << QByteArray("[]");
    QTest::addRow("unknown version") << QByteArray(
        R"({"version": 99, "source": "http://x/", "complete": true, "files": []})");
    QTest::addRow("a path leaving the package") << QByteArray(
        R"({"version": 1, "source": "http://x/", "complete": true, "files": [{"path": "../../etc/passwd", "url": "http://x/"}]})");
    QTest::addRow("an absolute path") << QByteArray(
        R"({"version": 1, "source": "http://x/", "complete": true, "files": [{"path": "/etc/passwd", "url": "http://x/"}]})");
    QTest::addRow("larger than any manifest of ours")
        << R"({"version": 1, "source": "http://x/", "complete": true, "files": [], "padding": ")"
            + QByteArray(PackageManifest::maxFileBytes, 'x') + "\"}";
}

void TestPackageManifest::setsAnUnreadableManifestAside()
{
    QFETCH(QByteArray, text);
    QTemporaryDir dir;
    QFile file(dir.filePath("manifest.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    // The scan runs on the parent folder so this folder is one of its candidates; it must still
    // find no package for the manifest's address.
    QCOMPARE(findPackageInFolder(dir.path() + "/..", QUrl("http://x/")), std::nullopt);
    QVERIFY(!loadManifest(dir.path()));
    // After the refusal, manifest.json must be gone and manifest.json.corrupt must hold exactly
    // the bytes written.
    QVERIFY(!QFile::exists(dir.filePath("manifest.json")));
    QFile aside(dir.filePath("manifest.json.corrupt"));
    QVERIFY(aside.open(QIODevice::ReadOnly));
    QCOMPARE(aside.readAll(), text);
}

// Builds a three-file manifest with no sizes, then journals sizes for the first and third files
// plus one path the manifest does not list.
void TestPackageManifest::foldsTheJournalSkippingTornLines()
{
    QTemporaryDir dir;
    PackageManifest m;
    m.source = film;
    for (const char *path : {"video/00000.ts", "video/00001.ts", "video/00002.ts"})
        m.files.append(PackageFile {path, QUrl("http://127.0.0.1:1/" + QString::fromLatin1(path))});
    QVERIFY(saveManifest(dir.path(), m));
    const QByteArray sha(64, 'a');
    QVERIFY(appendToJournal(dir.path(),
        {PackageFile {"video/00000.ts", {}, -1, -1, 100, sha},
            PackageFile {"elsewhere.ts", {}, -1, -1, 5, sha}}));
    QVERIFY(appendToJournal(dir.path(), {PackageFile {"video/00002.ts", {}, -1, -1, 300, sha}}));
    // A service killed in the middle of a line.
    QFile journal(dir.filePath(PackageManifest::journalFileName));
    QVERIFY(journal.open(QIODevice::Append));
    journal.write(R"({"path":"video/00001.ts","size":2)");
    journal.close();
    // The journal must not be readable by group or others.
    QCOMPARE(journal.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
        QFileDevice::Permissions());

    std::optional<PackageManifest> loaded = loadManifest(dir.path());
    QVERIFY(loaded);
    // The count is 2: the first and third entries apply, elsewhere.ts matches no listed file, and
    // the torn line for the second file is skipped.
    QCOMPARE(foldJournal(dir.path(), *loaded), 2);
    QCOMPARE(loaded->files[0].size, 100);
    QCOMPARE(loaded->files[1].size, -1); // verified again
    QCOMPARE(loaded->files[2].size, 300);
    QCOMPARE(loaded->files[2].sha256, sha);
    // With the journal removed, folding again applies nothing.
    removeJournal(dir.path());
    QCOMPARE(foldJournal(dir.path(), *loaded), 0);
}

QTEST_GUILESS_MAIN(TestPackageManifest)
#include "tst_packagemanifest.moc"
