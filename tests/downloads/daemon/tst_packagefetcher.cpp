/*
 * Tests the package fetcher, which turns an HLS master playlist address into a folder of files
 * that plays offline, against a local HTTP service that can inject faults such as dropped
 * connections, error statuses, slow drips, outages and pages served in place of media. Most tests
 * run a PackageFetcher in-process through fetch(), which records its signals into a FetchRun;
 * others run the binary named by ORVANE_DOWNLOADD as a child process. Each test then checks the
 * error it ended with, the manifest it left, the names and permissions of the files, and what the
 * service logged. One LocalService serves the whole run; init clears its faults and request log
 * and gives each test a fresh temporary root, and some tests build media folders of their own and
 * serve them from a second LocalService.
 */
#include "Catalogue.h"
#include "FetchJob.h"
#include "FetchTestSupport.h"
#include "HlsError.h"
#include "MediaCheck.h"
#include "PackageFetcher.h"
#include "Playlist.h"

#include <QDirIterator>
#include <QProcess>
#include <QSignalSpy>
#include <QTimer>

#include <QStandardPaths>
#include <QTemporaryDir>
#include <csignal>
#include <sys/stat.h>

using namespace orvane::downloads;
using orvane::localservice::Fault;
using orvane::localservice::LocalService;

// QTest::addColumn and QFETCH carry row values in QVariant, which needs these declarations before
// Fault and a list of Faults can be table columns.
Q_DECLARE_METATYPE(orvane::localservice::Fault)
Q_DECLARE_METATYPE(QList<orvane::localservice::Fault>)

namespace {

// Short waits, so faults show within a test's time. Transient failures are waited out for a
// minute at most (a week in the service).
FetchOptions quickOptions(std::chrono::seconds resourceTimeout = std::chrono::seconds(60))
{
    // Every timer is cut to milliseconds so that stalls, back-off steps and disk checks show
    // within a test's time; only resourceTimeout is left to the caller.
    FetchOptions o;
    o.stallTimeout = std::chrono::milliseconds(1500);
    o.backoffBase = std::chrono::milliseconds(50);
    o.backoffCap = std::chrono::milliseconds(400);
    // Rows that must fail pass a few seconds here so the run ends quickly; for example, the faults
    // row "503 that never ends" passes 4.
    o.resourceTimeout = resourceTimeout;
    o.diskCheckInterval = std::chrono::milliseconds(300);
    return o;
}

// What one fetch left behind, gathered from the fetcher's signals: the error it finished with
// (null on success), each progress fraction in order, the seconds loaded and expected from the
// last time-range report, and the folder it chose.
struct FetchRun
{
    DownloadError error;
    QList<double> fractions;
    double loadedSeconds = 0;
    double expectedSeconds = 0;
    QString location;
    QList<TaskWaiting> waits; // every change of the waiting state, in order
};

// Runs one PackageFetcher until its finished signal and returns what it reported. The waiting
// handler is connected before `meanwhile`, and the recording handlers after it, so a hook that
// also listens to progressChanged runs ahead of the recorder, and all of them are in place before
// start().
FetchRun fetch(const QUrl &url, const QString &folder, FetchOptions options = quickOptions(),
    const std::function<void(PackageFetcher &)> &meanwhile = {})
{
    FetchRun run;
    // The fetcher lives on this stack frame and is the context of every lambda, so the handlers,
    // which capture run by reference, are disconnected when it is destroyed at return.
    PackageFetcher fetcher(url, folder, options);
    QObject::connect(&fetcher, &PackageFetcher::waitingChanged, &fetcher,
        [&](const TaskWaiting &waiting) { run.waits.append(waiting); });
    if (meanwhile)
        meanwhile(fetcher);
    QObject::connect(&fetcher, &PackageFetcher::progressChanged, &fetcher,
        [&](qint64, qint64, double fraction) { run.fractions.append(fraction); });
    QObject::connect(&fetcher, &PackageFetcher::timeRangesLoaded, &fetcher,
        [&](const QList<TimeRange> &loaded, double expected) {
            // The sum is reset on each report, so run keeps only the total of the latest one
            // rather than adding reports together.
            run.loadedSeconds = 0;
            for (const TimeRange &r : loaded)
                run.loadedSeconds += r.duration;
            run.expectedSeconds = expected;
        });
    QObject::connect(&fetcher, &PackageFetcher::locationChosen, &fetcher,
        [&](const QString &path) { run.location = path; });
    // The spy exists before start(), so a finish signalled during start is still caught.
    QSignalSpy finished(&fetcher, &PackageFetcher::finished);
    fetcher.start();
    // QSignalSpy::wait spins the event loop that drives the fetcher's replies and timers; 90 s is
    // the ceiling for every fetch, above the 60 s resource timeout of quickOptions.
    if (!finished.wait(90000)) {
        // An error with code -1 marks a hang, so every later check on error.isNull() fails and
        // prints this text.
        run.error = DownloadError {"test", -1, "the fetcher did not finish"};
        return run;
    }
    // The finished signal's first argument is the DownloadError; a null one means the package
    // completed.
    run.error = finished.first().first().value<DownloadError>();
    return run;
}

// Names a package may hold: made from indexes and a few media extensions, nothing else.
bool isPackageName(const QString &relative)
{
    // Anchored at both ends: a relative path matches only if it is a top-level manifest, journal
    // or master, or lies in video, audioN or subtitlesN as an index, a five-digit numbered
    // segment, an init section or a key, with an optional .part. For example, video/00003.ts
    // matches, while video/seg00003.ts and ../evil.ts do not. It is static, so it is compiled
    // once.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(manifest\.json(\.journal)?|master\.m3u8|(video|audio\d+|subtitles\d+)/(index\.m3u8|\d{5}\.(ts|m4s|mp4|m4v|m4a|aac|ac3|eac3|mp3|vtt)|init\d+\.(mp4|m4s|m4v|m4a)|key\d+\.key\.ts)(\.part)?)$)"));
    return pattern.match(relative).hasMatch();
}

// Returns an empty array whenever the file cannot be opened, so callers cannot tell a missing file
// from an empty one.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Each data slot feeds rows to the slot of the same name without _data. m_service is shared by
// every test, and m_root is a fresh temporary folder per test; replacing it in init deletes the
// previous test's folder.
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
    void onlyMediaIsKept_data();
    void onlyMediaIsKept();
    void waitsOutAnOutage_data();
    void waitsOutAnOutage();
    void aSleepingMachineGoesOn();
    void aQualityNamesItsVariantByRateAndHeight();
    void theFirstBytesMustFitTheKind_data();
    void theFirstBytesMustFitTheKind();
    void answersThatAreNoMedia_data();
    void answersThatAreNoMedia();
    void anHttpsPlaylistNeverNamesPlainHttp_data();
    void anHttpsPlaylistNeverNamesPlainHttp();
    void hostileAddressesNeverLeaveThePackage_data();
    void hostileAddressesNeverLeaveThePackage();
    void limitsRefuseHostileProgrammes_data();
    void limitsRefuseHostileProgrammes();
    void resumeFetchesOnlyWhatWasMissing();
    void aFullDiskWaitsAndGoesOn();
    void refusesAFolderThatHoldsSomethingElse();
    void theOneShotCommandFetchesTheDemoFilm();

private:
    // Address of a path under the shared service's /media/ tree, for example
    // media("sample-ts/hls/master.m3u8").
    QUrl media(const QString &path) const
    {
        return QUrl(m_service->baseURL() + QStringLiteral("/media/") + path);
    }
    std::unique_ptr<LocalService> m_service;
    std::unique_ptr<QTemporaryDir> m_root;
};

void TestPackageFetcher::initTestCase()
{
    // DownloadError comes back through QVariant in fetch(), so it is registered before any fetcher
    // runs.
    qRegisterMetaType<DownloadError>();
    m_service = std::make_unique<LocalService>();
    // The test case goes no further unless start() returns a positive value.
    QVERIFY(m_service->start() > 0);
}

void TestPackageFetcher::init()
{
    // Without clearing, a fault from one test, such as a never-ending 503 on a segment, would hit
    // the next test, and its request log would mix with the next one.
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
    // To choose a variant, the test reads the same master playlist straight from the service's
    // media folder and asks for that variant's bandwidth as the peak bit rate; the row "mpeg-ts, a
    // chosen variant" asks for variant 1 and expects 480x270.
    if (variant >= 0) {
        const auto master
            = orvane::hls::parseMasterPlaylist(readAll(m_service->mediaDir() + QStringLiteral("/assets/")
                                                   + asset + QStringLiteral("/hls/master.m3u8")),
                url);
        options.peakBitRate = master.variants.at(variant).bandwidth;
    }
    const QString folder = m_root->filePath(QStringLiteral("package"));
    const FetchRun run = fetch(url, folder, options);
    // run.error.text() names the failure in the log when a row that should succeed does not.
    QVERIFY2(run.error.isNull(), qPrintable(run.error.text()));
    QCOMPARE(run.location, folder);

    // The manifest may be absent, so both its presence and its complete flag are checked.
    const auto manifest = loadManifest(folder);
    QVERIFY(manifest && manifest->complete);
    QCOMPARE(manifest->source, url);
    QCOMPARE(manifest->variant.resolution, resolution);
    for (const QString &sub : folders)
        QVERIFY2(
            QFileInfo(QDir(folder).filePath(sub + QStringLiteral("/index.m3u8"))).isFile(), qPrintable(sub));
    QString why;
    // sameAsServed explains any difference through why, which is printed when it returns false.
    QVERIFY2(fetchtest::sameAsServed(*m_service, folder, &why), qPrintable(why));
    // After success, every file below the package must bear a name isPackageName allows, and no
    // .part file may remain.
    for (const QString &file : fetchtest::filesBelow(folder))
        QVERIFY2(isPackageName(file) && !file.endsWith(QLatin1String(".part")), qPrintable(file));
    // The package, its key among its files, is its owner's alone.
    QDirIterator entries(
        folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    // Files must carry read and write for the owner and nothing for anyone else; folders must also
    // carry execute for the owner.
    const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // The mask covers the owner, group and other bits and drops the User bits, which describe the
    // current user's own access, so the comparison sees the real owner, group and other modes.
    // Hidden entries are iterated too, so a hidden file cannot escape the check.
    const auto everyone = QFileDevice::Permissions(0x7777)
        & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    QCOMPARE(QFileInfo(folder).permissions() & everyone, ownerOnly | QFileDevice::ExeOwner);
    while (entries.hasNext()) {
        const QFileInfo entry(entries.next());
        QCOMPARE(
            entry.permissions() & everyone, entry.isDir() ? ownerOnly | QFileDevice::ExeOwner : ownerOnly);
    }

    // Progress only ever grows, and reaches 1 with the whole programme loaded.
    QVERIFY(!run.fractions.isEmpty());
    for (int i = 1; i < run.fractions.size(); ++i)
        QVERIFY(run.fractions[i] >= run.fractions[i - 1]);
    QCOMPARE(run.fractions.last(), 1.0);
    QVERIFY(run.expectedSeconds > 0);
    // QCOMPARE on doubles compares fuzzily, so the seconds loaded must match the seconds expected
    // up to rounding.
    QCOMPARE(run.loadedSeconds, run.expectedSeconds);

    // The package is played from disk alone; endError is printed when playback stops short of the
    // end.
    const fetchtest::PlayResult played = fetchtest::playPackage(folder);
    QVERIFY(played.loaded);
    QVERIFY2(played.reachedEnd, qPrintable(QString::number(played.endError)));
    QCOMPARE(played.videoTracks, 1);
    QVERIFY(played.audioTracks >= 1);
    // The played duration must lie within one second of the duration the manifest records.
    QVERIFY(std::abs(played.duration - manifest->duration) < 1.0);
}

// Each row gives faults for the service, then either an empty domain, meaning the download must
// complete with every file equal to what was served, or the domain and code it must fail with.
// waitSeconds becomes the resource timeout. The rows that complete limit their faults with .times;
// the rows that must fail give none.
void TestPackageFetcher::faults_data()
{
    QTest::addColumn<QString>("asset");
    QTest::addColumn<QList<Fault>>("faults");
    QTest::addColumn<QString>("domain"); // empty: the download completes
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("waitSeconds"); // how long transient failures are waited out

    const QString seg = QStringLiteral("/media/synthetic-12-300000/hls/video/seg00003.ts");
    const QString small = QStringLiteral("synthetic-12-300000");
    // The first answer is cut at 100000 bytes; the resumed request then gets the whole body, with
    // its Range ignored, and the package must still match what was served.
    QTest::addRow("Range ignored on resume")
        << small
        << QList<Fault> {Fault {.path = seg, .times = 1, .dropAfterBytes = 100000},
               Fault {.path = seg, .ignoreRange = true}}
        << QString() << 0 << 60;
    // Two answers shorter than their declared length; the third must be whole.
    QTest::addRow("body shorter than its Content-Length")
        << small << QList<Fault> {Fault {.path = seg, .times = 2, .shortBodyBytes = 50000}} << QString() << 0
        << 60;
    QTest::addRow("dropped connections")
        << small
        << QList<Fault> {Fault {
               .path = "/media/synthetic-12-300000/hls/video/*", .times = 5, .dropAfterBytes = 1000}}
        << QString() << 0 << 60;
    // Two 503 answers with a Retry-After of 1 s; the 60 s budget leaves room to honour it.
    QTest::addRow("503 with Retry-After")
        << small << QList<Fault> {Fault {.path = seg, .times = 2, .status = 503, .retryAfter = 1}}
        << QString() << 0 << 60;
    QTest::addRow("429 with Retry-After")
        << small << QList<Fault> {Fault {.path = seg, .times = 1, .status = 429, .retryAfter = 1}}
        << QString() << 0 << 60;
    QTest::addRow("a drip, then a good answer")
        << small << QList<Fault> {Fault {.path = seg, .times = 1, .bytesPerSecond = 1}} << QString() << 0
        << 60;
    // The cut transfer is resumed against a changed ETag, yet success still demands that the files
    // equal the served ones.
    QTest::addRow("ETag changes mid-download")
        << small
        << QList<Fault> {Fault {.path = seg, .times = 1, .dropAfterBytes = 100000},
               Fault {.path = seg, .times = 1, .changeETag = true}}
        << QString() << 0 << 60;
    QTest::addRow("404 on one segment") << small << QList<Fault> {Fault {.path = seg, .status = 404}}
                                        << QString::fromLatin1(ErrorDomain::http) << 404 << 60;
    // A 503 that never clears must end within 4 s of waiting, reported with the HTTP code itself.
    QTest::addRow("503 that never ends") << small << QList<Fault> {Fault {.path = seg, .status = 503}}
                                         << QString::fromLatin1(ErrorDomain::http) << 503 << 4;
    // A drip of one byte a second never ends; it must end as a network Stalled error within 5 s.
    QTest::addRow("a drip that never ends")
        << small << QList<Fault> {Fault {.path = seg, .bytesPerSecond = 1}}
        << QString::fromLatin1(ErrorDomain::network) << int(Stalled) << 5;
    QTest::addRow("master playlist missing")
        << small << QList<Fault> {Fault {.path = "/media/synthetic-12-300000/hls/master.m3u8", .status = 404}}
        << QString::fromLatin1(ErrorDomain::http) << 404 << 60;
    // The glob covers every .key under sample-aes, so a 403 on the key fails the whole package.
    QTest::addRow("a key it cannot get")
        << "sample-aes" << QList<Fault> {Fault {.path = "/media/sample-aes/*.key", .status = 403}}
        << QString::fromLatin1(ErrorDomain::http) << 403 << 60;
}

void TestPackageFetcher::faults()
{
    QFETCH(QString, asset);
    QFETCH(QList<Fault>, faults);
    QFETCH(QString, domain);
    QFETCH(int, code);
    QFETCH(int, waitSeconds);
    for (const Fault &f : faults)
        m_service->addFault(f);

    const QString folder = m_root->filePath(QStringLiteral("package"));
    const FetchRun run = fetch(media(asset + QStringLiteral("/hls/master.m3u8")), folder,
        quickOptions(std::chrono::seconds(waitSeconds)));
    // The manifest is loaded even after a failure, because whatever is left must not claim to be
    // complete.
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
        // After a failure the folder must hold no top-level master playlist.
        QVERIFY(!QFile::exists(QDir(folder).filePath(QStringLiteral("master.m3u8"))));
    }
}

// HTML, JSON or text pages are served in place of a segment, key, subtitle file or master
// playlist. With .times 2 the real file follows and the fetch must complete; without it the page
// stands, and the fetch must fail at the 4 s deadline.
void TestPackageFetcher::onlyMediaIsKept_data()
{
    QTest::addColumn<QString>("asset");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<bool>("completes"); // else it fails at the deadline, with nothing kept

    const QString seg = QStringLiteral("/media/synthetic-12-300000/hls/video/seg00004.ts");
    QTest::addRow("a captive portal for a segment, passing after two answers")
        << "synthetic-12-300000" << Fault {.path = seg, .times = 2, .page = "html"} << true;
    QTest::addRow("a captive portal that never lets go")
        << "synthetic-12-300000" << Fault {.path = seg, .page = "html"} << false;
    QTest::addRow("a CDN's JSON error for a segment")
        << "sample-fmp4"
        << Fault {.path = "/media/sample-fmp4/hls/video/360/seg001.m4s", .times = 2, .page = "json"} << true;
    QTest::addRow("a sign-in page for the key")
        << "sample-aes" << Fault {.path = "/media/sample-aes/*.key", .times = 2, .page = "html"} << true;
    QTest::addRow("a JSON answer for the key, for good")
        << "sample-aes" << Fault {.path = "/media/sample-aes/*.key", .page = "json"} << false;
    QTest::addRow("a page of text for the subtitles")
        << "sample-fmp4" << Fault {.path = "/media/sample-fmp4/hls/subs/*.vtt", .times = 2, .page = "text"}
        << true;
    QTest::addRow("an HTML page for the subtitles, for good")
        << "sample-fmp4" << Fault {.path = "/media/sample-fmp4/hls/subs/*.vtt", .page = "html"} << false;
    QTest::addRow("a captive portal for the master playlist")
        << "sample-ts" << Fault {.path = "/media/sample-ts/hls/master.m3u8", .times = 2, .page = "html"}
        << true;
}

void TestPackageFetcher::onlyMediaIsKept()
{
    QFETCH(QString, asset);
    QFETCH(Fault, fault);
    QFETCH(bool, completes);
    m_service->addFault(fault);

    const QString folder = m_root->filePath(QStringLiteral("package"));
    // A 4 s resource timeout keeps the failing rows short.
    const FetchRun run = fetch(
        media(asset + QStringLiteral("/hls/master.m3u8")), folder, quickOptions(std::chrono::seconds(4)));
    const auto manifest = loadManifest(folder);
    if (completes) {
        QVERIFY2(run.error.isNull(), qPrintable(run.error.text()));
        QVERIFY(manifest && manifest->complete);
        QString why;
        QVERIFY2(fetchtest::sameAsServed(*m_service, folder, &why), qPrintable(why));
        // Each manifest entry records a non-negative size and a 64-character SHA-256 hex digest.
        for (const PackageFile &f : manifest->files)
            QVERIFY2(f.size >= 0 && f.sha256.size() == 64, qPrintable(f.path));
        // The fetch either never reported a wait, or its last report cleared the wait.
        QVERIFY(run.waits.isEmpty() || run.waits.last().reason == TaskWaiting::Reason::None);
    } else {
        // Waited as for the network while the page stood in the way, then gave up.
        QVERIFY(std::any_of(run.waits.cbegin(), run.waits.cend(), [](const TaskWaiting &w) {
            return w.reason == TaskWaiting::Reason::Network && w.nextAttempt.isValid();
        }));
        // A page that never gives way ends as NotMedia in the download domain.
        QCOMPARE(run.error.domain, QString::fromLatin1(ErrorDomain::download));
        QCOMPARE(run.error.code, int(NotMedia));
        QVERIFY(!manifest || !manifest->complete);
        QVERIFY(!QFile::exists(QDir(folder).filePath(QStringLiteral("master.m3u8"))));
        // Not one byte of the page was kept under a file's name, finished or not.
        for (const QString &file : fetchtest::filesBelow(folder)) {
            const QByteArray bytes = readAll(QDir(folder).filePath(file));
            // A plain substring scan of every file left, finished or partial, for the pages'
            // markers.
            QVERIFY2(!bytes.contains("<html") && !bytes.contains("\"error\""), qPrintable(file));
        }
    }
}

void TestPackageFetcher::waitsOutAnOutage_data()
{
    QTest::addColumn<int>("outageMs"); // -1: the host never comes back
    QTest::addColumn<int>("backoffCapMs");
    // With a back-off cap of 1 s: one outage within it, one well past it (standing for the hour
    // a viewer meets), and one past the download's deadline of 6 s.
    QTest::addRow("shorter than the back-off cap") << 700 << 1000;
    QTest::addRow("longer than the back-off cap") << 4000 << 1000;
    QTest::addRow("past the deadline") << -1 << 1000;
    // A whole 30 s, as a viewer meets it, with the real back-off's start and a cap of 8 s. It
    // takes its 30 s of wall time, so it runs as a test of its own beside the others
    // (tst_packagefetcher_outage30) and not in this one's run.
    if (qEnvironmentVariableIsSet("ORVANE_TEST_FULL_OUTAGE"))
        QTest::addRow("a full 30 s") << 30000 << 8000;
}

// Video segments are throttled to 3 MB/s so the fetch is still running at 20%. At that point the
// hook takes the service offline once and, for rows with an outage, schedules its return.
void TestPackageFetcher::waitsOutAnOutage()
{
    QFETCH(int, outageMs);
    QFETCH(int, backoffCapMs);
    const QString asset = QStringLiteral("synthetic-30-400000");
    m_service->addFault(Fault {.path = QStringLiteral("/media/") + asset + QStringLiteral("/hls/video/*"),
        .bytesPerSecond = 3'000'000});
    // The deadline is 6 s when the host never returns, so the run gives up quickly, and 120 s
    // otherwise, so no row can fail on time alone.
    FetchOptions options = quickOptions(std::chrono::seconds(outageMs < 0 ? 6 : 120));
    options.backoffCap = std::chrono::milliseconds(backoffCapMs);
    // Only the full 30 s row goes back to the default back-off start of FetchOptions; the others
    // keep the 50 ms of quickOptions.
    if (outageMs >= 30000)
        options.backoffBase = FetchOptions {}.backoffBase;
    // Four transfers at once bound what may be fetched twice; the check at the end allows at most
    // four segments of 400000 bytes to be re-sent.
    options.maxConcurrency = 4;
    const QString folder = m_root->filePath(QStringLiteral("package"));
    bool wentOffline = false;
    QDateTime backOnline;
    const FetchRun run = fetch(
        media(asset + QStringLiteral("/hls/master.m3u8")), folder, options, [&](PackageFetcher &fetcher) {
            QObject::connect(
                &fetcher, &PackageFetcher::progressChanged, &fetcher, [&](qint64, qint64, double f) {
                    // wentOffline makes this run once, and fractions under 0.2 are ignored so part
                    // of the package is fetched before the outage.
                    if (wentOffline || f < 0.2)
                        return;
                    // goOffline's result is stored, so a failed attempt is tried again on the next
                    // progress report.
                    wentOffline = m_service->goOffline();
                    if (outageMs < 0)
                        return;
                    // The timer is owned by the fetcher, so it cannot fire after the fetcher is
                    // gone; rows whose host never returns schedule none.
                    QTimer::singleShot(outageMs, &fetcher, [&] {
                        QVERIFY(m_service->goOnline());
                        backOnline = QDateTime::currentDateTimeUtc();
                    });
                });
        });
    const QDateTime finished = QDateTime::currentDateTimeUtc();
    // The shared service must be back online for later tests, also after an outage that never
    // ended.
    if (!m_service->isRunning())
        QVERIFY(m_service->goOnline());
    QVERIFY(wentOffline);
    if (outageMs < 0) {
        // Given up at the deadline, with the reason, and nothing that looks complete.
        QCOMPARE(run.error.domain, QString::fromLatin1(ErrorDomain::network));
        QCOMPARE(run.error.code, int(CannotConnect));
        // The manifest is dereferenced here, so one is expected to exist after a failure mid-way.
        QVERIFY(!loadManifest(folder)->complete);
        QVERIFY(!QFile::exists(QDir(folder).filePath(QStringLiteral("master.m3u8"))));
        return;
    }
    QVERIFY2(run.error.isNull(), qPrintable(run.error.text()));
    QVERIFY(loadManifest(folder)->complete);
    // Back at work within one back-off step of the host's return (the rest takes a few seconds).
    QVERIFY(backOnline.isValid());
    // finished is taken when fetch returns. The allowance is one back-off cap plus 15 s for the
    // rest of the download, for example 16000 ms for the rows with a 1 s cap.
    QVERIFY2(backOnline.msecsTo(finished) <= backoffCapMs + 15000,
        qPrintable(QStringLiteral("%1 ms after the host came back").arg(backOnline.msecsTo(finished))));
    QString why;
    QVERIFY2(fetchtest::sameAsServed(*m_service, folder, &why), qPrintable(why));
    // It said it waited for the network, with a time for the next attempt, and then no longer.
    const auto network = std::find_if(run.waits.cbegin(), run.waits.cend(),
        [](const TaskWaiting &w) { return w.reason == TaskWaiting::Reason::Network; });
    QVERIFY(network != run.waits.cend());
    QVERIFY(network->nextAttempt.isValid());
    QVERIFY(run.waits.last().reason == TaskWaiting::Reason::None);
    // What was cut was resumed, not fetched again: at most the transfers in flight, one segment
    // each, came twice.
    QTRY_VERIFY_WITH_TIMEOUT(
        m_service->bytesSent(QStringLiteral("/media/") + asset + QStringLiteral("/hls/video/*"))
            >= 30 * 400000,
        10000);
    // twice is whatever went beyond the programme's 30 × 400000 = 12,000,000 bytes; with four
    // transfers in flight at the cut, at most 4 × 400000 = 1,600,000 bytes may repeat. The wait
    // above lets late counts of sent bytes arrive first.
    const qint64 twice
        = m_service->bytesSent(QStringLiteral("/media/") + asset + QStringLiteral("/hls/video/*"))
        - 30 * 400000;
    QVERIFY2(twice <= 4 * 400000, qPrintable(QString::number(twice)));
}

void TestPackageFetcher::aSleepingMachineGoesOn()
{
    // The service stopped as a sleeping machine stops it (SIGSTOP), then woken; the stop lasts
    // a few seconds here (ORVANE_TEST_SLEEP_SECONDS, a minute in a by-hand run), longer than the
    // stall timeout.
    const int sleepSeconds = qEnvironmentVariableIsSet("ORVANE_TEST_SLEEP_SECONDS")
        ? qEnvironmentVariableIntValue("ORVANE_TEST_SLEEP_SECONDS")
        : 5;
    const QString asset = QStringLiteral("synthetic-30-400000");
    // At 1 MB/s the video, 30 segments of 400000 bytes, takes about 12 s, time enough to freeze
    // the process after 2 MB are on disk.
    m_service->addFault(Fault {.path = QStringLiteral("/media/") + asset + QStringLiteral("/hls/video/*"),
        .bytesPerSecond = 1'000'000});
    const QString folder = m_root->filePath(QStringLiteral("package"));
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The command is given a 2 s stall timeout and a 100 ms back-off, both shorter than the stop.
    env.insert(QStringLiteral("ORVANE_DOWNLOAD_STALL_MS"), QStringLiteral("2000"));
    env.insert(QStringLiteral("ORVANE_DOWNLOAD_BACKOFF_MS"), QStringLiteral("100"));
    process.setProcessEnvironment(env);
    process.start(qEnvironmentVariable("ORVANE_DOWNLOADD"),
        {"fetch", media(asset + QStringLiteral("/hls/master.m3u8")).toString(), "--into", folder});
    QVERIFY(process.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(fetchtest::bytesOnDisk(folder) > 2'000'000, 60000);
    // SIGSTOP cannot be caught, so the process is frozen with its transfers open; SIGCONT resumes
    // it, and it must still finish with a complete package.
    QCOMPARE(::kill(pid_t(process.processId()), SIGSTOP), 0);
    QTest::qWait(sleepSeconds * 1000); // the machine's sleep itself: nothing to wait for
    QCOMPARE(::kill(pid_t(process.processId()), SIGCONT), 0);
    QVERIFY(process.waitForFinished(120000));
    // Only exit code 0 passes; otherwise the command's stderr is shown.
    QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
    QVERIFY(loadManifest(folder)->complete);
    QString why;
    QVERIFY2(fetchtest::sameAsServed(*m_service, folder, &why), qPrintable(why));
}

void TestPackageFetcher::aQualityNamesItsVariantByRateAndHeight()
{
    // Two variants share a peak bit rate; the height picks one. All the subtitles the master
    // offers come along, also those of a group the variant does not name.
    QTemporaryDir mediaDir;
    const QString hls = mediaDir.filePath(QStringLiteral("assets/twins/hls"));
    QVERIFY(QDir().mkpath(hls));
    auto write = [&](const QString &name, const QByteArray &bytes) {
        QFile f(hls + u'/' + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    // Each variant has a single segment of its own size, 1880 or 3760 bytes, so the size of
    // video/00000.ts shows which variant was fetched.
    write("a.ts", orvane::localservice::synthetic::segmentBytes(0, 0, 1880));
    write("b.ts", orvane::localservice::synthetic::segmentBytes(1, 0, 3760));
    write("en.vtt", "WEBVTT\n\n00:00.000 --> 00:01.000\nhello\n");
    // The French subtitles begin with a UTF-8 byte order mark, which must still pass as WebVTT.
    write("fr.vtt", "\xef\xbb\xbfWEBVTT\n\n00:00.000 --> 00:01.000\nbonjour\n");
    auto media = [](const QByteArray &segment) -> QByteArray {
        return "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:2,\n" + segment
            + "\n#EXT-X-ENDLIST\n";
    };
    write("a.m3u8", media("a.ts"));
    write("b.m3u8", media("b.ts"));
    write("en.m3u8", media("en.vtt"));
    write("fr.m3u8", media("fr.vtt"));
    // Both variants share BANDWIDTH=2000000 and name only group s1; group s2 is named by no
    // variant, yet it is expected in the package as subtitles2.
    write("master.m3u8",
        "#EXTM3U\n"
        "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s1\",NAME=\"English\",LANGUAGE=\"en\",URI=\"en.m3u8\"\n"
        "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s2\",NAME=\"Francais\",LANGUAGE=\"fr\",URI=\"fr.m3u8\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720,SUBTITLES=\"s1\"\na.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1920x1080,SUBTITLES=\"s1\"\nb.m3u8\n");
    LocalService::Options serviceOptions;
    serviceOptions.mediaDir = mediaDir.path();
    LocalService service(serviceOptions);
    QVERIFY(service.start() > 0);
    const QUrl url(service.baseURL() + QStringLiteral("/media/twins/hls/master.m3u8"));

    // The same peak bit rate both times; only the height changes the choice.
    for (const int height : {720, 1080}) {
        FetchOptions options = quickOptions();
        options.peakBitRate = 2000000;
        options.height = height;
        const QString folder = m_root->filePath(QStringLiteral("package-%1").arg(height));
        const FetchRun run = fetch(url, folder, options);
        QVERIFY2(run.error.isNull(), qPrintable(run.error.text()));
        QCOMPARE(loadManifest(folder)->variant.resolution.height(), height);
        QCOMPARE(QFileInfo(QDir(folder).filePath("video/00000.ts")).size(), height == 720 ? 1880 : 3760);
        QVERIFY(QFileInfo(QDir(folder).filePath("subtitles1/00000.vtt")).isFile());
        QVERIFY(QFileInfo(QDir(folder).filePath("subtitles2/00000.vtt")).isFile());
        // The local master is parsed with no base address; its first variant's subtitle group must
        // list both renditions, those of s1 and s2 together.
        const auto local = orvane::hls::parseMasterPlaylist(readAll(QDir(folder).filePath("master.m3u8")));
        QCOMPARE(
            local.renditionsOf(orvane::hls::Rendition::Type::Subtitles, local.variants.first().subtitlesGroup)
                .size(),
            2);
    }
}

// Each row gives a kind, the first bytes of a body, whether they fit the kind, and whether a
// refusal is permanent. Only the 20-byte key row expects a permanent verdict; every other refusal
// is not.
void TestPackageFetcher::theFirstBytesMustFitTheKind_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("fits");
    QTest::addColumn<bool>("permanent");

    // Three transport stream packets of 188 bytes; the second row overwrites byte 188, where the
    // second packet begins.
    const QByteArray ts = orvane::localservice::synthetic::segmentBytes(0, 0, 188 * 3);
    const QByteArray html = "<!DOCTYPE html><html><body>Sign in</body></html>";
    // A box header: a four-byte size field, the four-character type, then 16 filler bytes.
    auto box = [](const char *type) -> QByteArray {
        return QByteArray("\0\0\0\x18", 4) + type + QByteArray(16, 'x');
    };
    QTest::addRow("MPEG-TS") << int(MediaKind::TransportStream) << ts << true << false;
    QTest::addRow("MPEG-TS without its second sync byte")
        << int(MediaKind::TransportStream) << QByteArray(ts).replace(188, 1, "X") << false << false;
    QTest::addRow("HTML for MPEG-TS") << int(MediaKind::TransportStream) << html << false << false;
    for (const char *type : {"ftyp", "styp", "moof", "sidx", "emsg", "prft", "free", "mdat"})
        QTest::addRow("ISO BMFF %s", type) << int(MediaKind::IsoBmff) << box(type) << true << false;
    QTest::addRow("ISO BMFF, unknown box") << int(MediaKind::IsoBmff) << box("junk") << false << false;
    QTest::addRow("JSON for fMP4") << int(MediaKind::IsoBmff) << QByteArray("{\"error\":\"no\"}") << false
                                   << false;
    QTest::addRow("packed audio, ID3")
        << int(MediaKind::PackedAudio) << QByteArray("ID3\x04\0\0\0\0\0\0", 10) << true << false;
    QTest::addRow("packed audio, ADTS")
        << int(MediaKind::PackedAudio) << QByteArray("\xff\xf1\x50\x80", 4) << true << false;
    QTest::addRow("packed audio, text")
        << int(MediaKind::PackedAudio) << QByteArray("Not found") << false << false;
    QTest::addRow("WebVTT") << int(MediaKind::WebVtt) << QByteArray("WEBVTT\n\n") << true << false;
    QTest::addRow("WebVTT after a BOM")
        << int(MediaKind::WebVtt) << QByteArray("\xef\xbb\xbfWEBVTT - a title\n") << true << false;
    QTest::addRow("WebVTT, HTML") << int(MediaKind::WebVtt) << html << false << false;
    QTest::addRow("WebVTT, a longer word")
        << int(MediaKind::WebVtt) << QByteArray("WEBVTTX\n") << false << false;
    // A key of 16 bytes fits whatever its bytes are, even one that begins with '<'.
    QTest::addRow("key of 16 bytes") << int(MediaKind::Aes128Key) << QByteArray("<0123456789abcde") << true
                                     << false;
    QTest::addRow("key of 20 bytes") << int(MediaKind::Aes128Key) << QByteArray(20, '\x01') << false << true;
    QTest::addRow("key, an HTML page") << int(MediaKind::Aes128Key) << html << false << false;
    // Encrypted segments must be whole 16-byte AES blocks: 64 = 4 × 16 fits, while 65 leaves one
    // byte over.
    QTest::addRow("encrypted, whole blocks")
        << int(MediaKind::Aes128Segment) << QByteArray(64, '<') << true << false;
    QTest::addRow("encrypted, a broken block")
        << int(MediaKind::Aes128Segment) << QByteArray(65, '\x02') << false << false;
    // An empty body fits no kind.
    QTest::addRow("empty") << int(MediaKind::TransportStream) << QByteArray() << false << false;
}

void TestPackageFetcher::theFirstBytesMustFitTheKind()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, fits);
    QFETCH(bool, permanent);
    // Only the first mediaSniffBytes bytes are passed as the sniff, with the whole body's size
    // passed separately.
    const MediaVerdict verdict = checkMedia(MediaKind(kind), bytes.left(mediaSniffBytes), bytes.size());
    QCOMPARE(verdict.problem.isEmpty(), fits);
    QCOMPARE(verdict.permanent, permanent);
}

// In the rows tried, HTML, JSON and problem+json are refused, text/plain is refused for media but
// not for subtitles, a missing type passes, and TEXT/HTML shows that matching ignores case.
void TestPackageFetcher::answersThatAreNoMedia_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<bool>("refused");
    QTest::addRow("video/mp2t") << int(MediaKind::TransportStream) << QByteArray("video/mp2t") << false;
    QTest::addRow("none given") << int(MediaKind::IsoBmff) << QByteArray() << false;
    QTest::addRow("html") << int(MediaKind::TransportStream) << QByteArray("text/html; charset=utf-8")
                          << true;
    QTest::addRow("json") << int(MediaKind::Aes128Key) << QByteArray("application/json") << true;
    QTest::addRow("problem json") << int(MediaKind::IsoBmff) << QByteArray("application/problem+json")
                                  << true;
    QTest::addRow("plain text for media") << int(MediaKind::PackedAudio) << QByteArray("text/plain") << true;
    QTest::addRow("plain text for subtitles") << int(MediaKind::WebVtt) << QByteArray("text/plain") << false;
    QTest::addRow("vtt") << int(MediaKind::WebVtt) << QByteArray("text/vtt") << false;
    QTest::addRow("html for subtitles") << int(MediaKind::WebVtt) << QByteArray("TEXT/HTML") << true;
}

void TestPackageFetcher::answersThatAreNoMedia()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, contentType);
    QFETCH(bool, refused);
    QCOMPARE(!contentTypeProblem(MediaKind(kind), contentType).isEmpty(), refused);
}

// The local service speaks plain http only, so the refusal is checked on the rule the planner
// applies to every media playlist, segment, init section and key.
void TestPackageFetcher::anHttpsPlaylistNeverNamesPlainHttp_data()
{
    QTest::addColumn<QUrl>("named");
    QTest::addColumn<QUrl>("by");
    QTest::addColumn<bool>("refused");
    // The scheme comparison ignores case, so an HTTPS playlist still refuses an http address;
    // going from http to https, or to another https host, is allowed.
    QTest::addRow("https names http")
        << QUrl("http://cdn.example/seg0.ts") << QUrl("https://cdn.example/v.m3u8") << true;
    QTest::addRow("HTTPS names http")
        << QUrl("http://cdn.example/key") << QUrl("HTTPS://cdn.example/v.m3u8") << true;
    QTest::addRow("https names https")
        << QUrl("https://other.example/seg0.ts") << QUrl("https://cdn.example/v.m3u8") << false;
    QTest::addRow("http names http") << QUrl("http://cdn.example/seg0.ts")
                                     << QUrl("http://cdn.example/v.m3u8") << false;
    QTest::addRow("http names https")
        << QUrl("https://cdn.example/seg0.ts") << QUrl("http://cdn.example/v.m3u8") << false;
}

void TestPackageFetcher::anHttpsPlaylistNeverNamesPlainHttp()
{
    QFETCH(QUrl, named);
    QFETCH(QUrl, by);
    QFETCH(bool, refused);
    QCOMPARE(isDowngrade(named, by), refused);
}

// Each row's address is placed twice in a playlist after a plain seg.ts, giving three entries;
// completes says whether the fetch must succeed.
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
    // A 3000-character query is accepted and a 20000-character one is refused; either way, the
    // names on disk must be numbered ones, as the check below demands.
    QTest::addRow("very long name") << QByteArray("seg.ts?" + QByteArray(3000, 'a')) << true;
    QTest::addRow("far too long name") << QByteArray("seg.ts?" + QByteArray(20000, 'a')) << false;
    // The same address three times over must still complete; for every completing row, the
    // manifest must list three files.
    QTest::addRow("duplicate names") << QByteArray("seg.ts") << true;
    // The query holds ../ and master.m3u8, yet nothing may be written outside the package or under
    // a name it does not allow.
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
    // Three entries: seg.ts, then the row's address twice, so every row also repeats an address.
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
    // Checked directly as well, since /tmp lies outside the scanned root.
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/evil.ts")));
    if (completes)
        QCOMPARE(loadManifest(folder)->files.size(), 3);
}

namespace {

// A programme of our own making under mediaDir/assets/hostile/hls: a master naming `renditions`
// audio renditions beside the picture, every playlist of `segments` segments whose names carry
// `nameLength` characters, below `depth` nested folders of 200 characters (a long base address).
QString writeHostileProgramme(
    const QString &mediaDir, int renditions, int segments, int nameLength, int depth)
{
    // Each of the depth levels adds 200 characters to the path, so every address served below it
    // grows with depth.
    QString hls = mediaDir + QStringLiteral("/assets/hostile/hls");
    for (int i = 0; i < depth; ++i)
        hls += u'/' + QString(200, QLatin1Char('d'));
    QDir().mkpath(hls);
    QByteArray media = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    const QByteArray padding(nameLength, 'n');
    // Every segment is seg<i>.ts with the same padded query, so the media playlist grows by about
    // nameLength bytes per segment.
    for (int i = 0; i < segments; ++i)
        media += "#EXTINF:2,\nseg" + QByteArray::number(i) + ".ts?" + padding + "\n";
    media += "#EXT-X-ENDLIST\n";
    QByteArray master = "#EXTM3U\n";
    // Every rendition points at the same media.m3u8, so renditions multiply the files the master
    // names without adding playlists on disk.
    for (int i = 0; i < renditions; ++i)
        master += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"Language " + QByteArray::number(i)
            + "\",URI=\"media.m3u8\"\n";
    // AUDIO is named only when there is a group for it.
    master += QByteArray("#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360")
        + (renditions > 0 ? ",AUDIO=\"a\"" : "") + "\nmedia.m3u8\n";
    for (const auto &[name, text] : {std::pair {"media.m3u8", media}, std::pair {"master.m3u8", master}}) {
        QFile file(hls + u'/' + QLatin1String(name));
        // An empty string on any failure to write; the caller checks for it.
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            return {};
    }
    // The path relative to assets, as the /media/ address needs; for example
    // hostile/hls/master.m3u8 when depth is 0.
    return QDir(mediaDir + QStringLiteral("/assets")).relativeFilePath(hls + QStringLiteral("/master.m3u8"));
}

} // namespace

void TestPackageFetcher::limitsRefuseHostileProgrammes_data()
{
    QTest::addColumn<QString>("programme"); // "synthetic-..." path, or a hostile one: r,s,n,d
    QTest::addColumn<QList<Fault>>("faults");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("words"); // of the error's description

    const QString hls = QString::fromLatin1(ErrorDomain::hls);
    const int tooLarge = int(orvane::hls::ErrorCode::TooLarge);
    // The endless fault keeps the video index from ever finishing, and the fetch must fail with a
    // size error.
    QTest::addRow("a playlist that never ends")
        << "synthetic-2-1000/hls/master.m3u8"
        << QList<Fault> {Fault {.path = "/media/synthetic-2-1000/hls/video/index.m3u8", .endless = true}}
        << hls << tooLarge << "larger than 8 MB";
    // 20001 segments, one more than the 20000 the description names.
    QTest::addRow("more segments than a film needs")
        << "synthetic-20001-188/hls/master.m3u8" << QList<Fault> {} << hls << tooLarge << "20000 segments";
    QTest::addRow("more renditions than a package holds")
        << "65,1,0,0" << QList<Fault> {} << hls << tooLarge << "65 audio and subtitle renditions";
    // Five audio renditions beside the picture all use the same 20000-segment playlist, so the
    // package would hold some 6 × 20000 = 120000 segments, beyond 100000.
    QTest::addRow("more files than a package holds")
        << "5,20000,0,0" << QList<Fault> {} << hls << tooLarge << "more than 100000 files";
    // Only 3 × 6000 = 18000 segments, but each address carries 400 padding characters below ten
    // folders of 200, over 2400 characters, and the list of files must be refused for its size.
    QTest::addRow("a list of files too long to keep") << "2,6000,400,10" << QList<Fault> {} << hls << tooLarge
                                                      << "list of files would take more than 32 MB";
    // 32 MB at most are read of it, three times, and none of it is kept.
    QTest::addRow("a segment that never ends")
        << "synthetic-2-1000/hls/master.m3u8"
        << QList<Fault> {Fault {.path = "/media/synthetic-2-1000/hls/video/seg00001.ts", .endless = true}}
        << QString::fromLatin1(ErrorDomain::download) << int(NotMedia) << "larger than 32 MB";
}

void TestPackageFetcher::limitsRefuseHostileProgrammes()
{
    QFETCH(QString, programme);
    QFETCH(QList<Fault>, faults);
    QFETCH(QString, domain);
    QFETCH(int, code);
    QFETCH(QString, words);

    QTemporaryDir mediaDir;
    std::unique_ptr<LocalService> own;
    QUrl url;
    // Synthetic names are served by the shared service; other rows are r,s,n,d shapes written to a
    // temporary folder and served by a service of their own.
    if (programme.startsWith(QLatin1String("synthetic"))) {
        url = media(programme);
    } else {
        const QStringList shape = programme.split(u',');
        const QString path = writeHostileProgramme(
            mediaDir.path(), shape[0].toInt(), shape[1].toInt(), shape[2].toInt(), shape[3].toInt());
        QVERIFY(!path.isEmpty());
        LocalService::Options options;
        options.mediaDir = mediaDir.path();
        own = std::make_unique<LocalService>(options);
        QVERIFY(own->start() > 0);
        url = QUrl(own->baseURL() + QStringLiteral("/media/") + path);
    }
    // Faults always go to the shared service; every row that has faults uses a synthetic programme
    // served there.
    for (const Fault &fault : faults)
        m_service->addFault(fault);

    const QString folder = m_root->filePath(QStringLiteral("package"));
    const FetchRun run = fetch(url, folder);
    QCOMPARE(run.error.domain, domain);
    QCOMPARE(run.error.code, code);
    QVERIFY2(run.error.description.contains(words), qPrintable(run.error.description));
    const auto manifest = loadManifest(folder);
    QVERIFY(!manifest || !manifest->complete);
    // What was refused is not kept: no file of the package is larger than a real one.
    QDirIterator files(folder, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QFileInfo file(files.next());
        // 1000 bytes is a synthetic-2-1000 segment's size, so any larger file other than the
        // manifest would be refused data that was kept.
        QVERIFY2(file.size() <= 1000 || file.fileName() == QLatin1String("manifest.json"),
            qPrintable(file.filePath()));
    }
}

void TestPackageFetcher::resumeFetchesOnlyWhatWasMissing()
{
    const QString asset = QStringLiteral("synthetic-40-400000");
    // A 40 ms latency and 2 MB/s for 40 segments of 400000 bytes keep the first run going long
    // enough to be stopped past 30%.
    m_service->addFault(Fault {.path = QStringLiteral("/media/") + asset + QStringLiteral("/hls/video/*"),
        .latency = std::chrono::milliseconds(40),
        .bytesPerSecond = 2'000'000});
    const QUrl url = media(asset + QStringLiteral("/hls/master.m3u8"));
    const QString folder = m_root->filePath(QStringLiteral("package"));

    const QByteArray manifestPath = QFile::encodeName(QDir(folder).filePath(PackageManifest::fileName));
    // Returns the manifest's inode, or 0 when it is missing; a file replaced by a new one takes a
    // new inode, so an unchanged inode shows the manifest was never rewritten.
    auto inode = [&] {
        struct stat st
        {
        };
        return ::stat(manifestPath.constData(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    ino_t planned = 0;
    {
        PackageFetcher fetcher(url, folder, quickOptions());
        QSignalSpy stopped(&fetcher, &PackageFetcher::stopped);
        fetcher.start();
        // The inode is taken once progress has begun, after planning has written the list of
        // files.
        QTRY_VERIFY_WITH_TIMEOUT(fetcher.fractionCompleted() > 0, 60000);
        planned = inode();
        QTRY_VERIFY_WITH_TIMEOUT(fetcher.fractionCompleted() > 0.3, 60000);
        // The stopped signal is awaited before the fetcher leaves scope.
        fetcher.stop();
        QVERIFY(stopped.wait(20000));
    }
    // The list of files was written once, when the run planned (each write replaces the file);
    // what it verified since went to the journal, a line a file.
    QVERIFY(planned != 0);
    QCOMPARE(inode(), planned);
    const QList<QByteArray> journal
        = readAll(QDir(folder).filePath(PackageManifest::journalFileName)).split('\n');
    const auto firstManifest = loadManifest(folder);
    QVERIFY(firstManifest && !firstManifest->complete);
    // What the first run left: finished segments, and partial ones with their sizes.
    QStringList finished;
    QHash<QString, qint64> partial;
    const QDir video(QDir(folder).filePath(QStringLiteral("video")));
    for (const QFileInfo &file : video.entryInfoList(QDir::Files)) {
        // Names begin with a five-digit number; .ts means finished, a .part with bytes means
        // partial, and empty .part files are left out.
        const QString number = file.fileName().left(5);
        if (file.fileName().endsWith(QLatin1String(".ts")))
            finished.append(number);
        else if (file.fileName().endsWith(QLatin1String(".part")) && file.size() > 0)
            partial.insert(number, file.size());
    }
    QVERIFY(!finished.isEmpty());
    // The journal ends with a newline, so split leaves an empty last element; there is one line
    // per finished segment.
    QCOMPARE(journal.size() - 1, finished.size());
    for (const QString &number : std::as_const(finished))
        QVERIFY(std::any_of(journal.cbegin(), journal.cend(), [&](const QByteArray &line) {
            return line.contains(QByteArray("video/" + number.toLatin1() + ".ts"));
        }));
    // As an older service left its packages: open to everyone's eyes. It goes on all the same,
    // and ends its owner's alone.
    const auto open
        = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    const auto exe = QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    QDirIterator older(folder, QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (older.hasNext()) {
        const QFileInfo entry(older.next());
        QVERIFY(QFile::setPermissions(entry.filePath(), entry.isDir() ? open | exe : open));
    }
    // The folder itself is opened too, since the iterator lists only what lies inside it.
    QVERIFY(QFile::setPermissions(folder, open | exe));

    m_service->clearFaults();
    m_service->clearRequests();
    const FetchRun run = fetch(url, folder);
    QVERIFY2(run.error.isNull(), qPrintable(run.error.text()));
    QString why;
    QVERIFY2(fetchtest::sameAsServed(*m_service, folder, &why), qPrintable(why));
    QVERIFY(!QFile::exists(QDir(folder).filePath(PackageManifest::journalFileName)));
    // After the second run, others may neither read nor enter the folder.
    QCOMPARE(QFileInfo(folder).permissions() & (QFileDevice::ReadOther | QFileDevice::ExeOther),
        QFileDevice::Permissions());

    // The second run asked for no finished segment, and for each partial one only the bytes it
    // lacked. (Answers to the first run's cut transfers may still reach the log late; they carry
    // no Range.)
    QHash<QString, qint64> resumedBytes;
    for (const auto &request : m_service->requests()) {
        if (!request.path.contains(asset))
            continue; // late answers of earlier tests
        // The segment number from the served path; for example, .../video/seg00007.ts gives 00007.
        const QString number = request.path.section(QStringLiteral("/seg"), 1).left(5);
        QVERIFY2(!finished.contains(number), qPrintable(request.path));
        if (!request.range.isEmpty()) {
            QVERIFY2(partial.contains(number), qPrintable(request.path));
            // A resumed request must start exactly at the bytes already on disk, for example
            // bytes=123456- for a .part of 123456 bytes, and be answered with 206.
            QCOMPARE(request.range, QStringLiteral("bytes=%1-").arg(partial.value(number)));
            QCOMPARE(request.status, 206);
            resumedBytes[number] += request.bytesSent;
        }
    }
    // For each partial segment, the bytes sent must add up to the rest of its 400000, so nothing
    // already held was sent again.
    for (auto it = partial.cbegin(); it != partial.cend(); ++it)
        QCOMPARE(resumedBytes.value(it.key()), 400000 - it.value());
}

void TestPackageFetcher::aFullDiskWaitsAndGoesOn()
{
    // A small file system of its own, in a mount namespace, for the one-shot command: 8 MB, of
    // which a filler takes 5, for a package of 5 MB. The command says the disk is full; once the
    // filler is gone it finishes by itself.
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    // unshare -rm maps the user to root in new user and mount namespaces, so tmpfs can be mounted
    // without privileges; the trial run of true checks that this is allowed.
    if (unshare.isEmpty() || QProcess::execute(unshare, {"-rm", "true"}) != 0)
        QSKIP("no mount namespace here for a small file system");
    const QString mountPoint = m_root->filePath(QStringLiteral("small"));
    QVERIFY(QDir().mkpath(mountPoint));
    // Positional arguments: $1 the mount point, $2 the command, $3 the address, $4 its stderr, $5
    // and $6 the manifest copies taken while full and after. Exit codes 90, 91 and 92 tell a
    // failed mount, a failed filler and a report that never came apart.
    const QString script = QStringLiteral(
        "mount -t tmpfs -o size=8m tmpfs \"$1\" || exit 90\n"
        "head -c 5000000 /dev/zero > \"$1/filler\" || exit 91\n"
        "\"$2\" fetch \"$3\" --into \"$1/package\" 2> \"$4\" & pid=$!\n"
        // Waits for the command's own report, within the test's limit.
        "tries=0; until grep -q 'disk full' \"$4\"; do tries=$((tries+1)); [ $tries -gt 600 ] && exit 92;"
        " sleep 0.1; done\n"
        "cat \"$1/package/manifest.json\" > \"$5\"\n"
        "rm \"$1/filler\"\n"
        "wait $pid; rc=$?\n"
        "cat \"$1/package/manifest.json\" > \"$6\"\n"
        "exit $rc\n");
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The disk is checked every 200 ms, so the command notices the freed space soon after the
    // filler is removed.
    env.insert(QStringLiteral("ORVANE_DOWNLOAD_DISK_CHECK_MS"), QStringLiteral("200"));
    process.setProcessEnvironment(env);
    process.setProgram(unshare);
    process.setArguments({"-rm", "sh", "-c", script, "sh", mountPoint,
        qEnvironmentVariable("ORVANE_DOWNLOADD"),
        media(QStringLiteral("synthetic-10-500000/hls/master.m3u8")).toString(), m_root->filePath("errors"),
        m_root->filePath("manifest-while-full"), m_root->filePath("manifest-after")});
    process.start();
    // 100 s covers the script's own wait of up to 600 × 0.1 s = 60 s for the report, plus the rest
    // of the fetch.
    QVERIFY(process.waitForFinished(100000));
    if (process.exitCode() == 90)
        QSKIP("cannot mount a small file system here");
    const QByteArray errors = readAll(m_root->filePath("errors"));
    QVERIFY2(process.exitCode() == 0, errors.constData());
    QVERIFY(errors.contains("disk full"));
    // No "failed" in stderr: the full disk was waited out, not reported as a failure.
    QVERIFY(!errors.contains("failed"));
    // While the disk was full the package never looked complete; afterwards it was.
    const auto whileFull = PackageManifest::fromJson(readAll(m_root->filePath("manifest-while-full")));
    QVERIFY(whileFull && !whileFull->complete);
    const auto after = PackageManifest::fromJson(readAll(m_root->filePath("manifest-after")));
    QVERIFY(after && after->complete);
    // Every listed file must be 500000 bytes with a full 64-character digest.
    for (const PackageFile &f : after->files)
        QVERIFY2(f.size == 500000 && f.sha256.size() == 64, qPrintable(f.path));
}

// A folder holding an unrelated file is refused with PackageFolderUnusable and left exactly as it
// was found.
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
    // A synthetic-4 package first completes in other; then a different address into the same
    // folder is refused.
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
    // The command prints the package folder on stdout, a space in its name and all, and its
    // summary on stderr.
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
    // The played duration must lie within 1.5 s of 60 s.
    QVERIFY(std::abs(played.duration - 60.0) < 1.5);

    // Run again over the finished package: nothing to fetch, the same package.
    m_service->clearRequests();
    process.start(qEnvironmentVariable("ORVANE_DOWNLOADD"), {"fetch", url.toString(), "--into", folder});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
    // No request under /media/: the finished package is recognised without asking the service for
    // anything.
    QCOMPARE(m_service->requestCount(QStringLiteral("/media/*")), 0);
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, whose event loop is all the fetchers
// need.
QTEST_GUILESS_MAIN(TestPackageFetcher)
#include "tst_packagefetcher.moc"
