// Start-up of the app as a signed-in viewer with a long list finds it: a saved session in the
// keyring, a cached catalogue of many screenings with every banner in the artwork cache, and a
// service that cannot be reached. Measured from the moment the process is started to the first
// frame that shows the cards (not the window's first frame), and resident memory three seconds
// later; then the whole list is scrolled through and the peak memory of the scroll is taken. The
// peer is a bare Qt Quick Controls window with the same renderer, started the same way in the same
// run. Each runs as a child process; the order alternates between rounds.
//
// The benchmark makes its own virtual display, session bus, unlocked keyring and HOME, so the
// session it saves never reaches a real keyring.
#include "ArtworkCache.h"
#include "Bundle.h"
#include "DownloadProtocol.h"
#include "Keychain.h"
#include "LocalService.h"
#include "OfflineEventItem.h"
#include "OrvaneAPI.h"
#include "OrvaneApp.h"
#include "ScreeningListModel.h"
#include "SingleInstance.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonObject>
#include <QLinearGradient>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRadialGradient>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>

#include <qcoro/qcorotask.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <unistd.h>
#include <vector>

// These import the statically linked app and screens QML modules that OrvaneApp's windows use.
Q_IMPORT_QML_PLUGIN(Orvane_AppPlugin)
Q_IMPORT_QML_PLUGIN(Orvane_ScreensPlugin)

extern char **environ;

namespace {

namespace ls = orvane::localservice;

// Nanoseconds on the machine's monotonic clock, which parent and children share.
qint64 monotonicNs()
{
    // CLOCK_MONOTONIC is system-wide, so a timestamp taken in a child can be subtracted from one
    // taken in the parent before the spawn (see 1062).
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Resident memory of this process now, in kB.
qint64 residentKB()
{
    // This reads the VmRSS line of /proc/self/status. For "VmRSS:   123456 kB", mid(6) and trim
    // give "123456 kB", and the first word gives 123456. It returns 0 when the file or the line is
    // missing.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

orvane::Bundle benchBundle(quint16 port)
{
    // seedProfile and runApp build the bundle from the same port, so the banner and media URLs
    // stored in the cache match what the app computes.
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(port);
    // The default identifier, so that the artwork cache (which follows the executable's identity)
    // and the app's caches share one support folder.
    return orvane::Bundle(QJsonObject {{"CFBundleIdentifier", "com.orvane.mac"},
        {"CFBundleShortVersionString", "1.0"}, {"CFBundleVersion", "1"}, {"CFBundleDisplayName", "Orvane"},
        {"OrvaneAPIURL", QString(origin + "/graphql")}, {"OrvaneMediaBaseURL", QString(origin + "/media")},
        {"OrvaneImageBaseURL", QString(origin + "/images")}});
}

// A soft banner like the catalogue's: 1600x900, a few colour fields, different for each screening.
QImage banner(int seed)
{
    // The same seed always gives the same picture, and different seeds give different colours and
    // glow positions.
    QImage image(1600, 900, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient base(0, 0, 1600, 900);
    base.setColorAt(0, QColor::fromHsv((seed * 37) % 360, 140, 90));
    base.setColorAt(1, QColor::fromHsv((seed * 37 + 120) % 360, 160, 50));
    painter.fillRect(image.rect(), base);
    for (int i = 0; i < 3; ++i) {
        const QPointF centre((seed * 131 + i * 457) % 1600, (seed * 71 + i * 283) % 900);
        QRadialGradient glow(centre, 500);
        glow.setColorAt(0, QColor::fromHsv((seed * 53 + i * 90) % 360, 120, 200, 160));
        glow.setColorAt(1, QColor(0, 0, 0, 0));
        painter.fillRect(image.rect(), glow);
    }
    return image;
}

// The viewer's profile: signed in against a local service (the session goes to the keyring), a
// cached catalogue of `count` screenings spread over the coming months, and each one's banner in
// the artwork cache. Returns the port the service had; it is closed again afterwards.
quint16 seedProfile(int count)
{
    // Demo mode is what lets the demo credentials below sign in.
    ls::LocalService::Options options;
    options.demo = true;
    ls::LocalService service(options);
    // Port 0 means the service could not listen; 0 is also this function's failure value.
    const quint16 port = service.start();
    if (port == 0)
        return 0;
    const orvane::Bundle bundle = benchBundle(port);
    orvane::OrvaneAPI::Dependencies dependencies;
    dependencies.bundle = bundle;
    orvane::OrvaneAPI api(dependencies);
    const QString email = QString::fromLatin1(ls::demo::email);
    const QString password = QString::fromLatin1(ls::demo::password);
    try {
        // waitFor runs the sign-in coroutine to completion on this thread; a failure arrives as an
        // exception.
        QCoro::waitFor(api.signIn(email, password));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "sign-in for the profile failed: %s\n", error.what());
        return 0;
    }

    const QStringList zones {"America/New_York", "Europe/Berlin", "Asia/Tokyo", "Australia/Sydney"};
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<QJsonObject> events;
    int bannersWritten = 0;
    QDir().mkpath(orvane::ArtworkCache::directory());
    for (int i = 0; i < count; ++i) {
        ls::Event event;
        // The id is padded to three digits, so i = 7 gives "evt-bench-007". mid(4) drops "evt-"
        // for the slug, giving "bench-007".
        event.id = QStringLiteral("evt-bench-%1").arg(i, 3, 10, QLatin1Char('0'));
        event.slug = event.id.mid(4);
        event.title = QStringLiteral("Screening %1 of the season").arg(i + 1);
        event.filmTitle = QStringLiteral("Film number %1").arg(i + 1);
        // A few within the download window, most of them later in the season.
        event.start = now.addSecs(qint64(2 + i * 19) * 3600);
        event.end = event.start.addSecs(2 * 3600);
        // The four time zones rotate with i % 4.
        event.timeZone = zones.at(i % zones.size());
        event.organizationIds = {QStringLiteral("org-northlight")};
        // Every screening points at the same demo asset; only the metadata and banners differ.
        event.hlsUrl = QStringLiteral("http://127.0.0.1:%1/media/%2/hls/master.m3u8")
                           .arg(port)
                           .arg(ls::demo::fmp4AssetId);
        event.drmAssetId = QString::fromLatin1(ls::demo::fmp4AssetId);
        event.bannerFilename = QStringLiteral("banner-bench-%1.png").arg(i);
        const QJsonObject json = ls::eventJson(event);
        events << json;
        // The same JSON the cache will hold is parsed, so the banner is saved under exactly the
        // URL the app will look up. A parse or save failure leaves bannersWritten short, which the
        // check at 825 catches.
        const auto item = orvane::OfflineEventItem::parse(json);
        const auto url = item ? item->bannerURL(bundle) : std::nullopt;
        if (url && banner(i).save(orvane::ArtworkCache::filePath(*url), "PNG"))
            ++bannersWritten;
    }
    api.cacheRaw(events, QStringLiteral("events"));
    // The session is written to the keyring in the background; the app must find it.
    orvane::Keychain::finishPending(std::chrono::seconds(10));
    // Returning 0 makes main exit with 1. On success the service is destroyed at return, so the
    // app later finds nothing listening at that port.
    if (api.cachedOfflineEvents().size() != count || bannersWritten != count) {
        std::fprintf(stderr, "the profile holds %d screenings and %d banners, not %d\n",
            int(api.cachedOfflineEvents().size()), bannersWritten, count);
        return 0;
    }
    return port;
}

// Writes one key=value line to stdout, which the parent redirects to a file and parses in
// runChild; it is flushed at once.
void report(const char *key, qint64 value)
{
    std::printf("%s=%lld\n", key, static_cast<long long>(value));
    std::fflush(stdout);
}

// A depth-first walk over the whole visual tree below root, collecting visible items with the
// given object name. Its cost grows with the tree size, and it runs on every frame until cards
// appear.
QList<QQuickItem *> itemsNamed(QQuickItem *root, const QString &name)
{
    QList<QQuickItem *> found;
    const QList<QQuickItem *> children = root->childItems();
    for (QQuickItem *child : children) {
        if (child->objectName() == name && child->isVisible())
            found << child;
        found << itemsNamed(child, name);
    }
    return found;
}

// Sampled on every frame of the child: when a frame carrying the cards has reached the screen,
// and the largest resident memory seen while scrolling.
struct FrameWatch
{
    // These are atomic because frameSwapped is handled on the render thread (direct connection)
    // while the poll timer reads them on the GUI thread.
    std::atomic_bool cardsInFrame = false;
    std::atomic<qint64> cardsShownAt = 0;
    std::atomic<qint64> firstFrameAt = 0;
};

// The child that measures the app: composed as the entry point composes it.
int runApp(int argc, char **argv, quint16 port)
{
    QGuiApplication application(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    QGuiApplication::setApplicationName(QStringLiteral("orvane-player"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Orvane"));
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    // Only the primary instance may go on. Exit code 4 makes the parent report this run as failed.
    orvane::SingleInstance instance(QStringLiteral("com.orvane.mac"));
    if (instance.claim({}) != orvane::SingleInstance::Role::Primary)
        return 4;

    orvane::OrvaneApp app(benchBundle(port));
    // An empty quit handler keeps the app's own quit requests from ending the process; only the
    // poll below exits.
    app.setQuitHandler([] {});
    app.start();
    // Without the screenings window there is nothing to measure, so the child exits with 2.
    QQuickWindow *window = app.window(QStringLiteral("screenings"));
    if (!window)
        return 2;

    FrameWatch watch;
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [&watch] {
            const qint64 now = monotonicNs();
            qint64 none = 0;
            watch.firstFrameAt.compare_exchange_strong(none, now);
            none = 0;
            if (watch.cardsInFrame)
                watch.cardsShownAt.compare_exchange_strong(none, now);
        },
        Qt::DirectConnection);
    // Before each frame is synchronised: does it carry cards?
    QObject::connect(window, &QQuickWindow::afterAnimating, window, [&watch, window] {
        if (!watch.cardsInFrame
            && !itemsNamed(window->contentItem(), QStringLiteral("screeningCard")).isEmpty())
            watch.cardsInFrame = true;
    });

    QTimer poll;
    poll.setInterval(20);
    qint64 peakKB = 0;
    // The poll moves forward through these stages only: wait for the cards frame, wait 3 s, scroll
    // page by page, then sample for 1 s more.
    enum class Stage { WaitingForCards, Settling, Scrolling, Done } stage = Stage::WaitingForCards;
    qint64 stageStarted = monotonicNs();
    QQuickItem *grid = nullptr;
    QObject::connect(&poll, &QTimer::timeout, &application, [&] {
        const qint64 now = monotonicNs();
        switch (stage) {
        case Stage::WaitingForCards:
            if (watch.cardsShownAt == 0) {
                // After 60 s without a cards frame, the child prints the sign-in and list state,
                // then exits with 3.
                if (now - stageStarted > 60'000'000'000LL) {
                    QObject *view = window->findChild<QObject *>(QStringLiteral("contentView"));
                    std::fprintf(stderr, "no cards within 60 s (signed in: %d, list loaded: %d)\n",
                        view && view->property("isSignedIn").toBool(),
                        view && view->property("hasLoadedList").toBool());
                    QCoreApplication::exit(3);
                }
                return;
            }
            // Both timestamps are raw monotonic nanoseconds; the parent turns them into seconds
            // since its spawn.
            report("first_frame", watch.firstFrameAt);
            report("cards_frame", watch.cardsShownAt);
            stage = Stage::Settling;
            // The 3 s settling period counts from the cards frame itself, not from when the poll
            // noticed it.
            stageStarted = watch.cardsShownAt;
            return;
        case Stage::Settling:
            if (now - stageStarted < 3'000'000'000LL)
                return;
            report("rss_kb", residentKB());
            // The model's row count is reported; the parent expects one more row than the number
            // of seeded screenings (see 1186).
            if (auto *view = window->findChild<QObject *>(QStringLiteral("contentView")))
                report(
                    "cards", view->property("screenings").value<orvane::ScreeningListModel *>()->rowCount());
            // The first visible item named screeningCards is scrolled through its contentY,
            // contentHeight and originY properties, read by name.
            grid = itemsNamed(window->contentItem(), QStringLiteral("screeningCards")).value(0);
            if (!grid) {
                std::fprintf(stderr, "no list to scroll\n");
                QCoreApplication::exit(3);
                return;
            }
            stage = Stage::Scrolling;
            stageStarted = now;
            return;
        case Stage::Scrolling: {
            // Resident memory is sampled on every 20 ms tick while scrolling, not just once per
            // page.
            peakKB = std::max(peakKB, residentKB());
            // A page every 60 ms: a quick scroll through the whole list, as a viewer flicks.
            if (now - stageStarted < 60'000'000)
                return;
            stageStarted = now;
            const qreal contentY = grid->property("contentY").toReal();
            // end is the largest contentY. For example, contentHeight 10000, height 600 and
            // originY 0 give 9400, reached in 16 steps of 600, the last one clamped.
            const qreal end = grid->property("contentHeight").toReal() - grid->height()
                + grid->property("originY").toReal();
            // A 1 px tolerance absorbs fractional positions at the end of the list.
            if (contentY >= end - 1) {
                stage = Stage::Done;
                stageStarted = now;
                return;
            }
            grid->setProperty("contentY", std::min(end, contentY + grid->height()));
            return;
        }
        case Stage::Done:
            // Sampling continues for 1 s after the last page, so memory used for that page still
            // counts toward the peak.
            peakKB = std::max(peakKB, residentKB());
            if (now - stageStarted < 1'000'000'000LL)
                return;
            report("scroll_peak_kb", peakKB);
            report("scroll_end_kb", residentKB());
            // Exit code 0 is the parent's sign to read the reported values.
            QCoreApplication::exit(0);
            return;
        }
    });
    poll.start();
    return QGuiApplication::exec();
}

// The peer: a bare Qt Quick Controls window of the same size, style and renderer.
int runBare(int argc, char **argv)
{
    // The same style and graphics API as the app, so the difference measures the app's own cost.
    QGuiApplication application(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport QtQuick.Controls\n"
                      "ApplicationWindow { width: 960; height: 680; visible: true; title: \"Bare\" }\n",
        QUrl(QStringLiteral("qrc:/bench/Bare.qml")));
    std::unique_ptr<QObject> object(component.create());
    auto *window = qobject_cast<QQuickWindow *>(object.get());
    if (!window)
        return 2;
    std::atomic<qint64> firstFrame = 0;
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [&firstFrame] {
            qint64 none = 0;
            firstFrame.compare_exchange_strong(none, monotonicNs());
        },
        Qt::DirectConnection);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &application, [&] {
        if (firstFrame == 0)
            return;
        poll.stop();
        // The bare window has no cards, so its first frame doubles as cards_frame. It reports no
        // scroll or card count, and the parent reads those as 0.
        report("first_frame", firstFrame);
        report("cards_frame", firstFrame);
        // RSS is read 3 s after the first frame, matching the app's settling stage.
        QTimer::singleShot(3000, &application, [] {
            report("rss_kb", residentKB());
            QCoreApplication::exit(0);
        });
    });
    poll.start(20);
    return QGuiApplication::exec();
}

struct Result
{
    bool ok = false;
    double cardsSeconds = 0;
    double firstFrameSeconds = 0;
    double residentMB = 0;
    double scrollPeakMB = 0;
    int cards = 0;
};

Result runChild(const QStringList &command, const QString &logPath)
{
    std::vector<QByteArray> storage;
    for (const QString &part : command)
        storage.push_back(part.toLocal8Bit());
    std::vector<char *> arguments;
    for (QByteArray &part : storage)
        arguments.push_back(part.data());
    arguments.push_back(nullptr);

    // Each child's key=value output goes to a fresh "<log>.out", emptied on every run, while
    // stderr from all children is appended to the shared log.
    const QString out = logPath + QStringLiteral(".out");
    QFile::remove(out);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const QByteArray outPath = out.toLocal8Bit();
    const QByteArray log = logPath.toLocal8Bit();
    posix_spawn_file_actions_addopen(&actions, 1, outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, log.constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);

    Result result;
    const qint64 started = monotonicNs();
    pid_t pid = 0;
    // posix_spawn does not search PATH; the commands here start with this binary's absolute path.
    const int spawned = posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return result;
    int status = 0;
    // A child that cannot be waited for, was killed, or exits non-zero yields ok = false.
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return result;

    QFile file(out);
    if (!file.open(QIODevice::ReadOnly))
        return result;
    std::map<QByteArray, qint64> values;
    // Only lines with '=' after at least one character are kept; a repeated key keeps its last
    // value.
    for (const QByteArray &line : file.readAll().split('\n')) {
        const qsizetype equals = line.indexOf('=');
        if (equals > 0)
            values[line.left(equals)] = line.mid(equals + 1).toLongLong();
    }
    // Only these two keys are required. Missing keys read below as 0, because std::map's
    // operator[] inserts a zero value.
    if (!values.count("cards_frame") || !values.count("rss_kb"))
        return result;
    result.ok = true;
    // Times count from just before the spawn, so process start-up is included. For example, a
    // spawn at 100.0 s and cards at 101.25 s give 1.25 s.
    result.cardsSeconds = double(values["cards_frame"] - started) / 1e9;
    result.firstFrameSeconds = double(values["first_frame"] - started) / 1e9;
    result.residentMB = double(values["rss_kb"]) / 1024;
    result.scrollPeakMB = double(values["scroll_peak_kb"]) / 1024;
    result.cards = int(values["cards"]);
    return result;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The download service the app starts leaves by itself once idle; the run's scratch folder goes
// with it, so it is asked to leave now.
void stopDownloadService()
{
    // The lock file sits next to the service's socket, and its first line holds the service's
    // process id.
    QFile lock(orvane::downloads::ServicePaths::socketPath(QStringLiteral("com.orvane.mac.downloads"))
        + QStringLiteral(".lock"));
    if (!lock.open(QIODevice::ReadOnly))
        return;
    const qint64 pid = lock.readLine().trimmed().toLongLong();
    if (pid > 0)
        ::kill(pid_t(pid), SIGTERM);
}

// Runs the benchmark again inside a private display, session bus, keyring and HOME.
int reenterPrivately(int argc, char **argv, QTemporaryDir &scratch)
{
    // HOME and the runtime folder both live inside scratch, so they disappear when scratch is
    // removed.
    const QString home = scratch.filePath(QStringLiteral("home"));
    const QString runtime = scratch.filePath(QStringLiteral("runtime"));
    QDir().mkpath(home);
    QDir().mkpath(runtime);
    // The runtime folder is made owner-only (0700), as the XDG base directory rules require for
    // XDG_RUNTIME_DIR.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HOME", home.toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/.local/share")).toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (home + QStringLiteral("/.cache")).toLocal8Bit());
    // The marker stops the re-run process from re-entering again (see 1141).
    qputenv("ORVANE_BENCH_PRIVATE", "1");
    qputenv("ORVANE_DOWNLOADD", ORVANE_DOWNLOADD_PATH);
    // The real bus and display addresses are removed, so the children can only reach the ones
    // xvfb-run and dbus-run-session create.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    // xvfb-run -a picks a free display number, and dbus-run-session starts a new session bus. The
    // sh -c script unlocks a new keyring with a password read from stdin and exports its
    // variables, then exec "$@" runs the benchmark. The final "sh" becomes $0.
    QStringList command {"xvfb-run", "-a", "-s", "-screen 0 1280x800x24 -nolisten tcp", "dbus-run-session",
        "--", "sh", "-c",
        // The keyring's password is throw-away: the HOME it lives in is removed at the end.
        "eval \"$(printf %s bench | gnome-keyring-daemon --unlock --components=secrets)\" >/dev/null; "
        "export GNOME_KEYRING_CONTROL; exec \"$@\"",
        "sh"};
    // The original argv follows, so the inner run gets the same options.
    for (int i = 0; i < argc; ++i)
        command << QString::fromLocal8Bit(argv[i]);
    std::vector<QByteArray> storage;
    for (const QString &part : std::as_const(command))
        storage.push_back(part.toLocal8Bit());
    std::vector<char *> arguments;
    for (QByteArray &part : storage)
        arguments.push_back(part.data());
    arguments.push_back(nullptr);
    pid_t pid = 0;
    // No file actions are given, so the inner run writes straight to this process's stdout and
    // stderr.
    if (posix_spawnp(&pid, arguments[0], nullptr, nullptr, arguments.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start xvfb-run (scripts/setup installs it)\n");
        return 1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The inner run's exit code is passed on; a signal turns into 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // The child modes come first: children already run inside the private environment and must not
    // parse options or seed a profile.
    if (argc >= 3 && qstrcmp(argv[1], "--app") == 0)
        return runApp(argc, argv, quint16(QByteArray(argv[2]).toUInt()));
    if (argc >= 2 && qstrcmp(argv[1], "--bare") == 0)
        return runBare(argc, argv);
    if (qEnvironmentVariableIsEmpty("ORVANE_BENCH_PRIVATE")) {
        // scratch is removed when this block ends, taking the private HOME and keyring with it.
        QTemporaryDir scratch;
        return reenterPrivately(argc, argv, scratch);
    }

    QGuiApplication application(argc, argv);
    QCommandLineParser options;
    options.addHelpOption();
    options.addOption({"rounds", "Runs of each peer (median reported).", "n", "5"});
    options.addOption({"screenings", "Screenings in the cached list.", "n", "200"});
    options.process(application);
    const int rounds = std::max(1, options.value("rounds").toInt());
    const int count = std::max(1, options.value("screenings").toInt());

    std::printf("seeding a profile with %d cached screenings and their banners ...\n", count);
    std::fflush(stdout);
    // The app receives the port of a service that is closed by now, so it starts offline with only
    // the cached list.
    const quint16 port = seedProfile(count);
    if (port == 0)
        return 1;
    // The log sits in the private HOME and goes away with it.
    const QString log = QDir::home().filePath(QStringLiteral("bench_startup.log"));
    const QString self = QCoreApplication::applicationFilePath();
    struct Peer
    {
        const char *name;
        QStringList command;
        std::vector<double> cards, firstFrame, resident, scrollPeak;
    };
    std::vector<Peer> peers {{"bare window", {self, "--bare"}, {}, {}, {}, {}},
        {"app", {self, "--app", QString::number(port)}, {}, {}, {}, {}}};
    for (int round = 0; round < rounds; ++round) {
        for (size_t turn = 0; turn < peers.size(); ++turn) {
            // The order alternates: even rounds run the bare window first, odd rounds run the app
            // first.
            Peer &current = peers[(turn + size_t(round)) % peers.size()];
            const Result result = runChild(current.command, log);
            if (!result.ok) {
                std::fprintf(stderr, "%s failed; its log:\n", current.name);
                QFile file(log);
                if (file.open(QIODevice::ReadOnly))
                    std::fprintf(stderr, "%s\n", file.readAll().right(4000).constData());
                // The download service is stopped on failure too, before the private folders are
                // removed.
                stopDownloadService();
                return 1;
            }
            current.cards.push_back(result.cardsSeconds);
            current.firstFrame.push_back(result.firstFrameSeconds);
            current.resident.push_back(result.residentMB);
            current.scrollPeak.push_back(result.scrollPeakMB);
            // A count of 0 means the value was not reported (the bare window), so it is not
            // compared.
            if (result.cards > 0 && result.cards != count + 1)
                std::printf("  (the list held %d cards, not %d)\n", result.cards, count + 1);
            std::printf("  round %d %-11s first frame %6.3f s  cards %6.3f s  RSS %6.1f MB", round + 1,
                current.name, result.firstFrameSeconds, result.cardsSeconds, result.residentMB);
            if (result.scrollPeakMB > 0)
                std::printf("  scroll peak %6.1f MB", result.scrollPeakMB);
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    stopDownloadService();

    const Peer &bare = peers[0], &app = peers[1];
    std::printf(
        "\n%d cached screenings with banners, service unreachable, median of %d runs each\n", count, rounds);
    std::printf("bare window: first frame %.3f s, RSS %.1f MB 3 s later\n", median(bare.cards),
        median(bare.resident));
    std::printf("app: window's first frame %.3f s, cards %.3f s, RSS %.1f MB 3 s later, %.1f MB at most "
                "while scrolling the whole list\n",
        median(app.firstFrame), median(app.cards), median(app.resident), median(app.scrollPeak));
    // The scroll peak is compared with the bare window's settled memory, since the bare window
    // does not scroll.
    std::printf("scroll: peak memory %.2fx of a bare window (goal <= 2x)\n",
        median(app.scrollPeak) / median(bare.resident));
    std::printf("startup: first frame %.2fx, memory %.2fx of a bare window\n",
        median(app.cards) / median(bare.cards), median(app.resident) / median(bare.resident));
    return 0;
}
