#include "Catalogue.h"
#include "FetchTestSupport.h"
#include "HlsError.h"
#include "PackageFetcher.h"
#include "Playlist.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace orvane::downloads;
using orvane::localservice::Fault;
using orvane::localservice::LocalService;

Q_DECLARE_METATYPE(orvane::localservice::Fault)
Q_DECLARE_METATYPE(QList<orvane::localservice::Fault>)

namespace {

// Short waits, so faults show within a test's time.
FetchOptions quickOptions()
{
    FetchOptions o;
    o.stallTimeout = std::chrono::milliseconds(1500);
    o.backoffBase = std::chrono::milliseconds(50);
    o.backoffCap = std::chrono::milliseconds(400);
    o.maxAttempts = 4;
    return o;
}

struct FetchRun
{
    DownloadError error;
    QList<double> fractions;
    double loadedSeconds = 0;
    double expectedSeconds = 0;
    QString location;
};

FetchRun fetch(const QUrl &url, const QString &folder, FetchOptions options = quickOptions())
{
    FetchRun run;
    PackageFetcher fetcher(url, folder, options);
    QObject::connect(&fetcher, &PackageFetcher::progressChanged, &fetcher,
        [&](qint64, qint64, double fraction) { run.fractions.append(fraction); });
    QObject::connect(&fetcher, &PackageFetcher::timeRangesLoaded, &fetcher,
        [&](const QList<TimeRange> &loaded, double expected) {
            run.loadedSeconds = 0;
            for (const TimeRange &r : loaded)
                run.loadedSeconds += r.duration;
            run.expectedSeconds = expected;
        });
    QObject::connect(&fetcher, &PackageFetcher::locationChosen, &fetcher,
        [&](const QString &path) { run.location = path; });
    QSignalSpy finished(&fetcher, &PackageFetcher::finished);
    fetcher.start();
    if (!finished.wait(90000)) {
        run.error = DownloadError {"test", -1, "the fetcher did not finish"};
        return run;
    }
    run.error = finished.first().first().value<DownloadError>();
    return run;
}

// Names a package may hold: made from indexes and a few media extensions, nothing else.
bool isPackageName(const QString &relative)
{
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(manifest\.json|master\.m3u8|(video|audio\d+|subtitles\d+)/(index\.m3u8|\d{5}\.(ts|m4s|mp4|m4v|m4a|aac|ac3|eac3|mp3|vtt)|init\d+\.(mp4|m4s|m4v|m4a)|key\d+\.key\.ts)(\.part)?)$)"));
    return pattern.match(relative).hasMatch();
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestPackageFetcher : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void fetchesAPackageThatPlaysOffline_data();
    void fetchesAPackageThatPlaysOffline();
    void faults_data();
    void faults();
    void hostileAddressesNeverLeaveThePackage_data();
    void hostileAddressesNeverLeaveThePackage();
    void resumeFetchesOnlyWhatWasMissing();
    void aFullDiskFailsWithoutAPackageThatLooksComplete();
    void refusesAFolderThatHoldsSomethingElse();
    void theOneShotCommandFetchesTheDemoFilm();

private:
    QUrl media(const QString &path) const
    {
        return QUrl(m_service->baseURL() + QStringLiteral("/media/") + path);
    }
    std::unique_ptr<LocalService> m_service;
    std::unique_ptr<QTemporaryDir> m_root;
};

void TestPackageFetcher::initTestCase()
{
    qRegisterMetaType<DownloadError>();
    m_service = std::make_unique<LocalService>();
    QVERIFY(m_service->start() > 0);
}

void TestPackageFetcher::init()
{
    m_service->clearFaults();
    m_service->clearRequests();
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
}

void TestPackageFetcher::fetchesAPackageThatPlaysOffline_data()
{
    QTest::addColumn<QString>("asset");
    QTest::addColumn<int>("variant"); // -1: no choice, the highest with video
    QTest::addColumn<QSize>("resolution");
    QTest::addColumn<QStringList>("folders");

    QTest::addRow("fmp4 with audio and subtitle renditions")
        << "sample-fmp4" << -1 << QSize(640, 360) << QStringList {"video", "audio1", "audio2", "subtitles1"};
    QTest::addRow("mpeg-ts, a chosen variant")
        << "sample-ts" << 1 << QSize(480, 270) << QStringList {"video", "subtitles1"};
    QTest::addRow("aes-128 with its key") << "sample-aes" << -1 << QSize(640, 360) << QStringList {"video"};
}

void TestPackageFetcher::fetchesAPackageThatPlaysOffline()
{
    QFETCH(QString, asset);
    QFETCH(int, variant);
    QFETCH(QSize, resolution);
    QFETCH(QStringList, folders);

    const QUrl url = media(asset + QStringLiteral("/hls/master.m3u8"));
    FetchOptions options = quickOptions();
    if (variant >= 0) {
        const auto master
            = orvane::hls::parseMasterPlaylist(readAll(m_service->mediaDir() + QStringLiteral("/assets/")
                                                   + asset + QStringLiteral("/hls/master.m3u8")),
                url);
        options.peakBitRate = master.variants.at(variant).bandwidth;
    }
    const QString folder = m_root->filePath(QStringLiteral("package"));
    const FetchRun run = fetch(url, folder, options);
    QVERIFY2(run.error.isNull(), qPrintable(run.error.text()));
    QCOMPARE(run.location, folder);

    const auto manifest = loadManifest(folder);
    QVERIFY(manifest && manifest->complete);
    QCOMPARE(manifest->source, url);
    QCOMPARE(manifest->variant.resolution, resolution);
    for (const QString &sub : folders)
        QVERIFY2(
            QFileInfo(QDir(folder).filePath(sub + QStringLiteral("/index.m3u8"))).isFile(), qPrintable(sub));
    QString why;
    QVERIFY2(fetchtest::sameAsServed(*m_service, folder, &why), qPrintable(why));
    for (const QString &file : fetchtest::filesBelow(folder))
        QVERIFY2(isPackageName(file) && !file.endsWith(QLatin1String(".part")), qPrintable(file));

    // Progress only ever grows, and reaches 1 with the whole programme loaded.
    QVERIFY(!run.fractions.isEmpty());
    for (int i = 1; i < run.fractions.size(); ++i)
        QVERIFY(run.fractions[i] >= run.fractions[i - 1]);
    QCOMPARE(run.fractions.last(), 1.0);
    QVERIFY(run.expectedSeconds > 0);
    QCOMPARE(run.loadedSeconds, run.expectedSeconds);

    const fetchtest::PlayResult played = fetchtest::playPackage(folder);
    QVERIFY(played.loaded);
    QVERIFY2(played.reachedEnd, qPrintable(QString::number(played.endError)));
    QCOMPARE(played.videoTracks, 1);
    QVERIFY(played.audioTracks >= 1);
    QVERIFY(std::abs(played.duration - manifest->duration) < 1.0);
}

void TestPackageFetcher::faults_data()
{
    QTest::addColumn<QString>("asset");
    QTest::addColumn<QList<Fault>>("faults");
    QTest::addColumn<QString>("domain"); // empty: the download completes
    QTest::addColumn<int>("code");

    const QString seg = QStringLiteral("/media/synthetic-12-300000/hls/video/seg00003.ts");
    const QString small = QStringLiteral("synthetic-12-300000");
    QTest::addRow("Range ignored on resume")
        << small
        << QList<Fault> {Fault {.path = seg, .times = 1, .dropAfterBytes = 100000},
               Fault {.path = seg, .ignoreRange = true}}
        << QString() << 0;
    QTest::addRow("body shorter than its Content-Length")
        << small << QList<Fault> {Fault {.path = seg, .times = 2, .shortBodyBytes = 50000}} << QString() << 0;
    QTest::addRow("dropped connections")
        << small
        << QList<Fault> {Fault {
               .path = "/media/synthetic-12-300000/hls/video/*", .times = 5, .dropAfterBytes = 1000}}
        << QString() << 0;
    QTest::addRow("503 with Retry-After")
        << small << QList<Fault> {Fault {.path = seg, .times = 2, .status = 503, .retryAfter = 1}}
        << QString() << 0;
    QTest::addRow("429 with Retry-After")
        << small << QList<Fault> {Fault {.path = seg, .times = 1, .status = 429, .retryAfter = 1}}
        << QString() << 0;
    QTest::addRow("a drip, then a good answer")
        << small << QList<Fault> {Fault {.path = seg, .times = 1, .bytesPerSecond = 1}} << QString() << 0;
    QTest::addRow("ETag changes mid-download")
        << small
        << QList<Fault> {Fault {.path = seg, .times = 1, .dropAfterBytes = 100000},
               Fault {.path = seg, .times = 1, .changeETag = true}}
        << QString() << 0;
    QTest::addRow("404 on one segment") << small << QList<Fault> {Fault {.path = seg, .status = 404}}
                                        << QString::fromLatin1(ErrorDomain::http) << 404;
    QTest::addRow("503 that never ends") << small << QList<Fault> {Fault {.path = seg, .status = 503}}
                                         << QString::fromLatin1(ErrorDomain::http) << 503;
    QTest::addRow("a drip that never ends")
        << small << QList<Fault> {Fault {.path = seg, .bytesPerSecond = 1}}
        << QString::fromLatin1(ErrorDomain::network) << int(Stalled);
    QTest::addRow("master playlist missing")
        << small << QList<Fault> {Fault {.path = "/media/synthetic-12-300000/hls/master.m3u8", .status = 404}}
        << QString::fromLatin1(ErrorDomain::http) << 404;
    QTest::addRow("a key it cannot get")
        << "sample-aes" << QList<Fault> {Fault {.path = "/media/sample-aes/*.key", .status = 403}}
        << QString::fromLatin1(ErrorDomain::http) << 403;
}

void TestPackageFetcher::faults()
{
    QFETCH(QString, asset);
    QFETCH(QList<Fault>, faults);
    QFETCH(QString, domain);
    QFETCH(int, code);
    for (const Fault &f : faults)
        m_service->addFault(f);

    const QString folder = m_root->filePath(QStringLiteral("package"));
    const FetchRun run = fetch(media(asset + QStringLiteral("/hls/master.m3u8")), folder);
    const auto manifest = loadManifest(folder);
    if (domain.isEmpty()) {
        QVERIFY2(run.error.isNull(), qPrintable(run.error.text()));
        QVERIFY(manifest && manifest->complete);
        QString why;
        QVERIFY2(fetchtest::sameAsServed(*m_service, folder, &why), qPrintable(why));
    } else {
        QCOMPARE(run.error.domain, domain);
        QCOMPARE(run.error.code, code);
        QVERIFY(!run.error.description.isEmpty());
        // Nothing that claims to be a finished package.
        QVERIFY(!manifest || !manifest->complete);
        QVERIFY(!QFile::exists(QDir(folder).filePath(QStringLiteral("master.m3u8"))));
    }
}

void TestPackageFetcher::hostileAddressesNeverLeaveThePackage_data()
{
    QTest::addColumn<QByteArray>("segmentUri");
    QTest::addColumn<bool>("completes");

    QTest::addRow("parent folders") << QByteArray("../../../../../../../../tmp/evil.ts") << false;
    QTest::addRow("encoded parent folders") << QByteArray("%2e%2e/%2e%2e/%2e%2e/%2e%2e/tmp/evil.ts") << false;
    QTest::addRow("absolute path") << QByteArray("/etc/passwd") << false;
    QTest::addRow("backslashes") << QByteArray("..\\..\\..\\evil.ts") << false;
    QTest::addRow("file scheme") << QByteArray("file:///etc/passwd") << false;
    QTest::addRow("data scheme") << QByteArray("data:video/mp2t;base64,R0lGODlh") << false;
    QTest::addRow("very long name") << QByteArray("seg.ts?" + QByteArray(3000, 'a')) << true;
    QTest::addRow("far too long name") << QByteArray("seg.ts?" + QByteArray(20000, 'a')) << false;
    QTest::addRow("duplicate names") << QByteArray("seg.ts") << true;
    QTest::addRow("a name that looks like a playlist") << QByteArray("seg.ts?x=/../../master.m3u8") << true;
}

void TestPackageFetcher::hostileAddressesNeverLeaveThePackage()
{
    QFETCH(QByteArray, segmentUri);
    QFETCH(bool, completes);

    // A media folder of our own, served by a second local service.
    QTemporaryDir mediaDir;
    const QString hls = mediaDir.filePath(QStringLiteral("assets/hostile/hls"));
    QVERIFY(QDir().mkpath(hls));
    QFile segment(hls + QStringLiteral("/seg.ts"));
    QVERIFY(segment.open(QIODevice::WriteOnly));
    segment.write(orvane::localservice::synthetic::segmentBytes(0, 0, 5000));
    segment.close();
    QFile playlist(hls + QStringLiteral("/master.m3u8"));
    QVERIFY(playlist.open(QIODevice::WriteOnly));
    playlist.write(
        "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:2,\nseg.ts\n#EXTINF:2,\n"
        + segmentUri + "\n#EXTINF:2,\n" + segmentUri + "\n#EXT-X-ENDLIST\n");
    playlist.close();
    LocalService::Options options;
    options.mediaDir = mediaDir.path();
    LocalService service(options);
    QVERIFY(service.start() > 0);

    const QString folder = m_root->filePath(QStringLiteral("package"));
    const FetchRun run
        = fetch(QUrl(service.baseURL() + QStringLiteral("/media/hostile/hls/master.m3u8")), folder);
    QCOMPARE(run.error.isNull(), completes);
    if (!completes)
        QVERIFY(!run.error.description.isEmpty());

    // Everything written is inside the package, under a name of our own making.
    const QStringList written = fetchtest::filesBelow(m_root->path());
    QVERIFY(!written.isEmpty() || !completes);
    for (const QString &file : written)
        QVERIFY2(file.startsWith(QLatin1String("package/")) && isPackageName(file.mid(8)), qPrintable(file));
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/evil.ts")));
    if (completes)
        QCOMPARE(loadManifest(folder)->files.size(), 3);
}

void TestPackageFetcher::resumeFetchesOnlyWhatWasMissing()
{
    const QString asset = QStringLiteral("synthetic-40-400000");
    m_service->addFault(Fault {.path = QStringLiteral("/media/") + asset + QStringLiteral("/hls/video/*"),
        .latency = std::chrono::milliseconds(40),
        .bytesPerSecond = 2'000'000});
    const QUrl url = media(asset + QStringLiteral("/hls/master.m3u8"));
    const QString folder = m_root->filePath(QStringLiteral("package"));

    {
        PackageFetcher fetcher(url, folder, quickOptions());
        QSignalSpy stopped(&fetcher, &PackageFetcher::stopped);
        fetcher.start();
        QTRY_VERIFY_WITH_TIMEOUT(fetcher.fractionCompleted() > 0.3, 60000);
        fetcher.stop();
        QVERIFY(stopped.wait(20000));
    }
    const auto firstManifest = loadManifest(folder);
    QVERIFY(firstManifest && !firstManifest->complete);
    // What the first run left: finished segments, and partial ones with their sizes.
    QStringList finished;
    QHash<QString, qint64> partial;
    const QDir video(QDir(folder).filePath(QStringLiteral("video")));
    for (const QFileInfo &file : video.entryInfoList(QDir::Files)) {
        const QString number = file.fileName().left(5);
        if (file.fileName().endsWith(QLatin1String(".ts")))
            finished.append(number);
        else if (file.fileName().endsWith(QLatin1String(".part")) && file.size() > 0)
            partial.insert(number, file.size());
    }
    QVERIFY(!finished.isEmpty());

    m_service->clearFaults();
    m_service->clearRequests();
    const FetchRun run = fetch(url, folder);
    QVERIFY2(run.error.isNull(), qPrintable(run.error.text()));
    QString why;
    QVERIFY2(fetchtest::sameAsServed(*m_service, folder, &why), qPrintable(why));

    // The second run asked for no finished segment, and for each partial one only the bytes it
    // lacked. (Answers to the first run's cut transfers may still reach the log late; they carry
    // no Range.)
    QHash<QString, qint64> resumedBytes;
    for (const auto &request : m_service->requests()) {
        if (!request.path.contains(asset))
            continue; // late answers of earlier tests
        const QString number = request.path.section(QStringLiteral("/seg"), 1).left(5);
        QVERIFY2(!finished.contains(number), qPrintable(request.path));
        if (!request.range.isEmpty()) {
            QVERIFY2(partial.contains(number), qPrintable(request.path));
            QCOMPARE(request.range, QStringLiteral("bytes=%1-").arg(partial.value(number)));
            QCOMPARE(request.status, 206);
            resumedBytes[number] += request.bytesSent;
        }
    }
    for (auto it = partial.cbegin(); it != partial.cend(); ++it)
        QCOMPARE(resumedBytes.value(it.key()), 400000 - it.value());
}

void TestPackageFetcher::aFullDiskFailsWithoutAPackageThatLooksComplete()
{
    // A small file system of its own, in a mount namespace, for the one-shot command.
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty() || QProcess::execute(unshare, {"-rm", "true"}) != 0)
        QSKIP("no mount namespace here for a small file system");
    const QString mountPoint = m_root->filePath(QStringLiteral("small"));
    QVERIFY(QDir().mkpath(mountPoint));
    const QString script
        = QStringLiteral("mount -t tmpfs -o size=2m tmpfs \"$1\" || exit 90\n"
                         "\"$2\" fetch \"$3\" --into \"$1/package\"; rc=$?\n"
                         "cat \"$1/package/manifest.json\" > \"$4\"; ls \"$1/package\" > \"$5\"\n"
                         "exit $rc\n");
    QProcess process;
    process.setProgram(unshare);
    process.setArguments(
        {"-rm", "sh", "-c", script, "sh", mountPoint, qEnvironmentVariable("ORVANE_DOWNLOADD"),
            media(QStringLiteral("synthetic-10-500000/hls/master.m3u8")).toString(),
            m_root->filePath("manifest-copy"), m_root->filePath("listing")});
    process.start();
    QVERIFY(process.waitForFinished(60000));
    if (process.exitCode() == 90)
        QSKIP("cannot mount a small file system here");
    const QByteArray errors = process.readAllStandardError();
    QCOMPARE(process.exitCode(), 1);
    QVERIFY2(errors.contains("OrvaneFileErrorDomain 28"), errors.constData());
    const auto manifest = PackageManifest::fromJson(readAll(m_root->filePath("manifest-copy")));
    QVERIFY(manifest && !manifest->complete);
    QVERIFY(!readAll(m_root->filePath("listing")).contains("master.m3u8"));
}

void TestPackageFetcher::refusesAFolderThatHoldsSomethingElse()
{
    const QString folder = m_root->filePath(QStringLiteral("photos"));
    QVERIFY(QDir().mkpath(folder));
    QFile keep(QDir(folder).filePath(QStringLiteral("holiday.jpg")));
    QVERIFY(keep.open(QIODevice::WriteOnly));
    keep.write("not ours");
    keep.close();
    const FetchRun run = fetch(media(QStringLiteral("synthetic-4-1000/hls/master.m3u8")), folder);
    QCOMPARE(run.error.domain, QString::fromLatin1(ErrorDomain::download));
    QCOMPARE(run.error.code, int(PackageFolderUnusable));
    QCOMPARE(fetchtest::filesBelow(folder), QStringList {"holiday.jpg"});

    // A package of another address is not mixed with a new one either.
    const QString other = m_root->filePath(QStringLiteral("other"));
    QVERIFY(fetch(media(QStringLiteral("synthetic-4-1000/hls/master.m3u8")), other).error.isNull());
    QCOMPARE(fetch(media(QStringLiteral("synthetic-5-1000/hls/master.m3u8")), other).error.code,
        int(PackageFolderUnusable));
}

void TestPackageFetcher::theOneShotCommandFetchesTheDemoFilm()
{
    const QUrl url = media(
        QString::fromLatin1(orvane::localservice::demo::filmAssetId) + QStringLiteral("/hls/master.m3u8"));
    const QString folder = m_root->filePath(QStringLiteral("demo film"));
    QProcess process;
    process.start(qEnvironmentVariable("ORVANE_DOWNLOADD"), {"fetch", url.toString(), "--into", folder});
    QVERIFY(process.waitForFinished(90000));
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed(), folder);
    QVERIFY(process.readAllStandardError().contains("complete in"));

    const auto manifest = loadManifest(folder);
    QVERIFY(manifest && manifest->complete);
    QVERIFY(QFileInfo(QDir(folder).filePath("audio1/index.m3u8")).isFile());
    QVERIFY(QFileInfo(QDir(folder).filePath("subtitles1/index.m3u8")).isFile());
    QString why;
    QVERIFY2(fetchtest::sameAsServed(*m_service, folder, &why), qPrintable(why));
    const fetchtest::PlayResult played = fetchtest::playPackage(folder);
    QVERIFY(played.loaded && played.reachedEnd);
    QVERIFY(std::abs(played.duration - 60.0) < 1.5);

    // Run again over the finished package: nothing to fetch, the same package.
    m_service->clearRequests();
    process.start(qEnvironmentVariable("ORVANE_DOWNLOADD"), {"fetch", url.toString(), "--into", folder});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(m_service->requestCount(QStringLiteral("/media/*")), 0);
}

QTEST_GUILESS_MAIN(TestPackageFetcher)
#include "tst_packagefetcher.moc"
