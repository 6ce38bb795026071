// The player window against mpv: both play the same local 1080p HLS package for the same
// number of seconds of film, in a 960x540 window, drawn by mpv's OpenGL renderer without
// hardware decoding and without sound. Each runs as a child process; wait4 gives its CPU time
// and peak resident memory.
#include "MediaPlayer.h"
#include "PackageCheck.h"
#include "PlayerController.h"

#include <QCommandLineParser>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <vector>

// This imports the statically linked QML module, so "import Orvane.Playback" in the inline QML
// below resolves.
Q_IMPORT_QML_PLUGIN(Orvane_PlaybackPlugin)

extern char **environ;

namespace {

// The full player view. controller is a required property, so the window can only be created with
// it set (see createWithInitialProperties at 425).
const char hostWindow[] = R"(
import QtQuick
import QtQuick.Controls
import Orvane.Playback

ApplicationWindow {
    id: window
    required property PlayerController controller
    title: view.windowTitle
    width: 960
    height: 540
    color: "black"
    PlayerWindowView {
        id: view
        anchors.fill: parent
        controller: window.controller
        fallbackTitle: "Benchmark"
    }
}
)";

// The picture alone, to tell what the window's controls and watermark cost from what drawing
// through Qt Quick costs.
const char bareWindow[] = R"(
import QtQuick
import QtQuick.Controls
import Orvane.Playback

ApplicationWindow {
    id: window
    required property PlayerController controller
    width: 960
    height: 540
    color: "black"
    VideoItem { anchors.fill: parent; player: window.controller.player }
}
)";

// Outcome of one child run. ok is true only for a normal exit with code 0. cpuSeconds is user plus
// system time, and peakMegabytes is ru_maxrss (kB) divided by 1024.
struct Usage
{
    bool ok = false;
    double cpuSeconds = 0;
    double wallSeconds = 0;
    double peakMegabytes = 0;
};

// The child: the app's player window (or, with bare, the video item alone) playing the package
// until `seconds` of film have played.
int playInWindow(int argc, char **argv, const QString &playlist, double seconds, bool bare)
{
    // This runs in a child process that the parent started by re-invoking this binary, so each
    // measurement covers one fresh process.
    QGuiApplication application(argc, argv);
    // The graphics API must be chosen before any window exists. OpenGL matches the mpv peer's
    // --gpu-api=opengl.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));

    orvane::MediaPlayer::Options options;
    // The null audio output matches mpv's --ao=null, so neither side opens a sound device.
    options.audioOutput = QStringLiteral("null");
    // The controller is declared before the engine and the window, so it is destroyed after both
    // when this function returns.
    orvane::PlayerController controller(options, nullptr);
    QQmlEngine engine;
    // The module is looked up among the compiled-in resources.
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine);
    // The URL only names the inline document for error messages; both variants use the same one.
    component.setData(bare ? bareWindow : hostWindow, QUrl(QStringLiteral("qrc:/bench/HostWindow.qml")));
    // setData compiles synchronously, so a component that is not ready here has errors. Exit code
    // 2 makes the parent report a failure.
    if (!component.isReady()) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 2;
    }
    // The root object is an ApplicationWindow, so it is cast to QQuickWindow to show it.
    std::unique_ptr<QObject> window(component.createWithInitialProperties(
        {{QStringLiteral("controller"), QVariant::fromValue(&controller)}}));
    static_cast<QQuickWindow *>(window.get())->show();

    controller.load(
        QUrl::fromLocalFile(playlist), QStringLiteral("Benchmark"), std::nullopt, std::nullopt, {});
    orvane::MediaPlayer *player = controller.player();
    // Playback ends as soon as the reported position reaches the requested seconds, not when the
    // film ends.
    QObject::connect(player, &orvane::MediaPlayer::positionChanged, &application, [&] {
        if (player->position() >= seconds)
            application.quit();
    });
    // This sets a time limit of three times the film length plus 30 s, so 20 s gives 90,000 ms.
    // Exit code 3 is non-zero, so runChild in the parent reports the run as not ok.
    QTimer::singleShot(int(seconds * 3000) + 30000, &application, [] { QCoreApplication::exit(3); });
    const int status = application.exec();
    // Playback stops before the controller and the window are torn down; the exec status becomes
    // the process exit code.
    controller.stop();
    return status;
}

// Spawns a command with stdin from /dev/null and both stdout and stderr appended to one log, then
// waits for it and collects its wall time and resource use.
Usage runChild(const QStringList &command, const QString &logPath)
{
    std::vector<QByteArray> storage;
    storage.reserve(command.size());
    for (const QString &part : command)
        storage.push_back(part.toLocal8Bit());
    std::vector<char *> arguments;
    arguments.reserve(storage.size() + 1);
    for (QByteArray &part : storage)
        arguments.push_back(part.data());
    arguments.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const QByteArray log = logPath.toLocal8Bit();
    posix_spawn_file_actions_addopen(&actions, 1, log.constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Duplicating descriptor 1 onto 2 after opening the log makes stderr share the same
    // append-mode file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    QElapsedTimer wall;
    wall.start();
    pid_t pid = 0;
    // The spawn is searched on PATH when the name has no slash; the window commands use this
    // binary's absolute path.
    const int spawned = posix_spawnp(&pid, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Usage usage;
    if (spawned != 0)
        return usage;
    int status = 0;
    rusage resources {};
    // wait4 reports the resources of that child alone, so the earlier peers' runs do not add up.
    if (wait4(pid, &status, 0, &resources) < 0)
        return usage;
    usage.wallSeconds = wall.nsecsElapsed() / 1e9;
    usage.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // CPU time adds user and system time, each built from seconds plus microseconds.
    usage.cpuSeconds = resources.ru_utime.tv_sec + resources.ru_utime.tv_usec / 1e6
        + resources.ru_stime.tv_sec + resources.ru_stime.tv_usec / 1e6;
    usage.peakMegabytes = resources.ru_maxrss / 1024.0;
    return usage;
}

// A 1080p package like a download leaves: fMP4 segments of 6 s under a master playlist.
QString ensurePackage(double seconds)
{
    // The package folder comes from a build-time macro. An existing master playlist is reused as
    // it is, so only the first run pays for encoding.
    const QString folder = QStringLiteral(ORVANE_BENCH_MEDIA_DIR "/1080p");
    const QString master = folder + QStringLiteral("/master.m3u8");
    if (QFileInfo::exists(master))
        return master;
    std::printf("making a %g s 1080p package in %s ...\n", seconds, qPrintable(folder));
    std::fflush(stdout);
    // ffmpeg writes its segments into v0, which must exist beforehand.
    QDir().mkpath(folder + QStringLiteral("/v0"));
    const QString length = QString::number(seconds);
    QProcess ffmpeg;
    // ffmpeg's stderr is forwarded to this process's stderr, so encoding errors show up on the
    // terminal.
    ffmpeg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A test picture and a sine tone of the same length are encoded. With -g 50 and -keyint_min 50
    // at 25 fps, there is a keyframe every 2 s. -sc_threshold 0 stops extra keyframes, so the 6 s
    // fMP4 segments can split cleanly on keyframes.
    ffmpeg.start(QStringLiteral("ffmpeg"),
        {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            "testsrc2=size=1920x1080:rate=25:duration=" + length, "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=" + length, "-c:v", "libx264", "-preset",
            "veryfast", "-b:v", "6M", "-maxrate", "6M", "-bufsize", "12M", "-g", "50", "-keyint_min", "50",
            "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-f", "hls",
            "-hls_time", "6", "-hls_playlist_type", "vod", "-hls_segment_type", "fmp4",
            "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename", folder + "/v0/seg%03d.m4s",
            folder + "/v0/index.m3u8"});
    // waitForFinished(-1) waits with no time limit; a failed encode returns an empty path, which
    // main reports.
    if (!ffmpeg.waitForFinished(-1) || ffmpeg.exitCode() != 0)
        return {};
    QFile file(master);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    // The master playlist is written by hand and points at the single variant playlist in v0.
    file.write("#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n"
               "#EXT-X-STREAM-INF:BANDWIDTH=6500000,RESOLUTION=1920x1080,CODECS=\"avc1.640028,mp4a.40.2\"\n"
               "v0/index.m3u8\n");
    return master;
}

// This is a true median: an even count averages the two middle values, so {1, 2, 3, 4} gives 2.5.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// What checking a package on Play costs: the SHA-256 of every file, against sha256sum over the
// same files, both from the page cache. The files are read several times over, so that enough
// bytes pass for a steady rate.
int checkSpeed(const QString &folder, int rounds)
{
    orvane::PackageCheck check;
    check.folder = folder;
    QStringList paths;
    qint64 bytes = 0;
    QDirIterator files(folder, {QStringLiteral("*.m4s"), QStringLiteral("*.mp4")}, QDir::Files,
        QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        // Files are listed relative to the package folder, with an empty expected hash.
        check.filesToHash.append({QDir(folder).relativeFilePath(path), QByteArray()});
        paths << path;
        bytes += QFileInfo(path).size();
    }
    // A folder with no segment or init files returns 1, which becomes the exit code of main.
    if (bytes == 0)
        return 1;
    // The file list is repeated until about 512 MiB pass through the hash. For example, 100 MiB of
    // files gives 512 / 100 = 5 repeats. A package of 512 MiB or more is read once.
    const int repeats = int(std::max<qint64>(1, (512LL << 20) / bytes));
    // The repeated check and path list cover the same files the same number of times, so both
    // sides hash the same bytes.
    orvane::PackageCheck repeated = check;
    QStringList repeatedPaths;
    for (int i = 1; i < repeats; ++i)
        repeated.filesToHash += check.filesToHash;
    for (int i = 0; i < repeats; ++i)
        repeatedPaths += paths;
    // Gigabytes are decimal (1e9 bytes), which matches the "per GB" figure printed below.
    const double gigabytes = double(bytes) * repeats / 1e9;

    std::vector<double> ours, theirs;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        (void)orvane::hashPackageFiles(repeated, [] { return false; });
        ours.push_back(timer.nsecsElapsed() / 1e9);
        // sha256sum's wall time includes its process start; its output goes to /dev/null.
        const Usage peer = runChild(
            QStringList {QStringLiteral("sha256sum")} + repeatedPaths, QStringLiteral("/dev/null"));
        if (!peer.ok)
            return 1;
        theirs.push_back(peer.wallSeconds);
    }
    // The rate uses the median of this process's timings; the ratio compares medians on both
    // sides.
    const double perGigabyte = median(ours) / gigabytes;
    std::printf("package check, SHA-256 of %.2f GB from the page cache: %.2f s per GB (goal <= 1.00 s)\n",
        gigabytes, perGigabyte);
    std::printf("ratio package check / sha256sum: %.2fx\n", median(ours) / median(theirs));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // The child modes are checked before any application object exists, so the child builds its
    // own QGuiApplication. argv[2] is the playlist and argv[3] is the number of seconds.
    if (argc >= 4 && (qstrcmp(argv[1], "--window") == 0 || qstrcmp(argv[1], "--video-item") == 0))
        return playInWindow(argc, argv, QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toDouble(),
            qstrcmp(argv[1], "--video-item") == 0);

    // The parent only starts processes and parses options, so a core application is enough.
    QCoreApplication application(argc, argv);
    QCommandLineParser options;
    options.addHelpOption();
    options.addOption({"rounds", "Runs of each peer (median reported).", "n", "3"});
    options.addOption({"seconds", "Seconds of film each peer plays.", "s", "20"});
    options.process(application);
    const int rounds = std::max(1, options.value("rounds").toInt());
    const double seconds = std::max(1.0, options.value("seconds").toDouble());

    // Both the player window and mpv's x11egl context need an X display.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "needs a display: xvfb-run -a -s \"-screen 0 1920x1080x24\" %s\n", argv[0]);
        return 1;
    }
    const QString mpv = QStandardPaths::findExecutable(QStringLiteral("mpv"));
    if (mpv.isEmpty()) {
        std::fprintf(stderr, "mpv is not installed (scripts/setup installs it)\n");
        return 1;
    }
    // The package is 10 s longer than the playing time, so every peer reaches `seconds` before the
    // film runs out.
    const QString playlist = ensurePackage(seconds + 10);
    if (playlist.isEmpty()) {
        std::fprintf(stderr, "could not make the 1080p package\n");
        return 1;
    }
    const QString log = QStringLiteral(ORVANE_BENCH_MEDIA_DIR "/bench_playback.log");
    // Children only append to the log, so removing it first leaves only this run's output.
    QFile::remove(log);

    const QStringList window {
        QCoreApplication::applicationFilePath(), "--window", playlist, QString::number(seconds)};
    // The same renderer as the embedded player: mpv's OpenGL renderer, software decoding, no
    // sound, no on-screen controller, the HLS reader with the same protocol list.
    const QStringList peer {mpv, "--no-config", "--vo=gpu", "--gpu-api=opengl", "--gpu-context=x11egl",
        "--gpu-sw", // llvmpipe, as the player window gets under Xvfb
        "--hwdec=no", "--ao=null", "--no-osc", "--osd-level=0", "--geometry=960x540", "--no-border",
        "--keep-open=no", "--demuxer=lavf", "--demuxer-lavf-format=hls",
        "--demuxer-lavf-o=protocol_whitelist=[file,crypto,data]", "--really-quiet",
        "--length=" + QString::number(seconds), playlist};

    const QStringList videoItem {
        QCoreApplication::applicationFilePath(), "--video-item", playlist, QString::number(seconds)};
    struct Peer
    {
        const char *name;
        QStringList command;
        std::vector<double> cpu, wall, rss;
    };
    // Indices 0, 1 and 2 (window, item, mpv) are read by position in the ratios at 647.
    std::vector<Peer> peers {{"player window", window, {}, {}, {}}, {"video item", videoItem, {}, {}, {}},
        {"mpv", peer, {}, {}, {}}};
    for (int round = 0; round < rounds; ++round) {
        // Rotate the order so that no peer always runs on a warmer machine.
        for (size_t turn = 0; turn < peers.size(); ++turn) {
            // The starting peer shifts by one each round: round 0 runs window, item, mpv; round 1
            // runs item, mpv, window; round 2 runs mpv, window, item.
            Peer &current = peers[(turn + size_t(round)) % peers.size()];
            const Usage usage = runChild(current.command, log);
            // A single failed run ends the whole benchmark, so no median mixes in partial results.
            if (!usage.ok) {
                std::fprintf(stderr, "%s failed; see %s\n", current.name, qPrintable(log));
                return 1;
            }
            current.cpu.push_back(usage.cpuSeconds);
            current.wall.push_back(usage.wallSeconds);
            current.rss.push_back(usage.peakMegabytes);
            std::printf("  round %d %-13s cpu %6.2f s  wall %6.2f s  peak RSS %6.1f MB\n", round + 1,
                current.name, usage.cpuSeconds, usage.wallSeconds, usage.peakMegabytes);
            std::fflush(stdout);
        }
    }

    std::printf("\n1080p package, %g s of film, 960x540 window, median of %d runs each\n", seconds, rounds);
    for (const Peer &p : peers) {
        // The share of a core is CPU over wall time; for example, 5 s of CPU over 20 s of wall
        // time is 25 %. Wall time includes the child's start-up and teardown.
        const double cpu = median(p.cpu), wall = median(p.wall);
        std::printf("%-13s cpu %6.2f s (%5.1f %% of a core over %5.2f s)  peak RSS %6.1f MB\n", p.name, cpu,
            100 * cpu / wall, wall, median(p.rss));
    }
    const Peer &app = peers[0], &item = peers[1], &reference = peers[2];
    std::printf("ratio player window / mpv: cpu %.2fx (goal <= 1.10x)  peak RSS %.2fx (goal <= 1.20x)\n",
        median(app.cpu) / median(reference.cpu), median(app.rss) / median(reference.rss));
    std::printf("ratio video item / mpv:    cpu %.2fx  peak RSS %.2fx\n",
        median(item.cpu) / median(reference.cpu), median(item.rss) / median(reference.rss));
    // The package check runs on the package folder, and its result becomes the program's exit
    // code.
    return checkSpeed(QFileInfo(playlist).absolutePath(), rounds);
}
