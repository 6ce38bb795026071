// Download benchmark: the local service's synthetic programme (300 segments, ~450 MB) with 20 ms
// added to every request, fetched in one run by orvane-downloadd's one-shot command and by its
// peers: curl with 16 transfers at once over the same address list (what this machine's network
// path allows), aria2c with 16, and ffmpeg copying the stream. Prints each time, the ratios and
// the fetcher's peak memory.
//
// With --faults, the fetcher alone meets an outage instead: a third of the way in, the media
// host goes away (connections refused, open ones cut) for --outage-seconds (default 60), and
// the benchmark prints the seconds from the host's return to the finish and the bytes fetched
// twice.
//
//   build/bench/download/bench_download [--segments N] [--latency-ms L] [--runs R]
//   build/bench/download/bench_download --faults [--segments N] [--outage-seconds S]

#include "LocalService.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

extern char **environ;

namespace {

// Result of one run: ran stays false and exitCode stays -1 when the command could not be started.
// A run killed by a signal also leaves exitCode at -1. peakRssKb comes from ru_maxrss, which Linux
// reports in kilobytes.
struct Timing
{
    bool ran = false;
    int exitCode = -1;
    double seconds = 0;
    long peakRssKb = 0;
};

// Starts a command with its output thrown away; -1 when it cannot start.
pid_t spawnQuiet(const QStringList &command)
{
    // argv points into these QByteArrays, so storage must stay alive and unchanged until
    // posix_spawnp has copied the arguments.
    std::vector<QByteArray> storage;
    std::vector<char *> argv;
    storage.reserve(command.size());
    argv.reserve(command.size() + 1);
    for (const QString &a : command)
        storage.push_back(a.toLocal8Bit());
    for (QByteArray &a : storage)
        argv.push_back(a.data());
    // exec-style argument vectors must end with a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdout and stderr go to /dev/null; the child inherits stdin and the environment from
    // this process.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp searches PATH when the program name has no slash, as for curl, aria2c and
    // ffmpeg. It returns an error code rather than setting errno, so any nonzero value counts as
    // "cannot start".
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Runs a command to its end; wall time and the peak resident size of that process.
Timing run(const QStringList &command)
{
    Timing t;
    QElapsedTimer clock;
    // The clock starts before the spawn, so process creation is part of the measured time.
    clock.start();
    const pid_t pid = spawnQuiet(command);
    if (pid < 0)
        return t;
    int status = 0;
    rusage usage {};
    // wait4 blocks until this child exits and fills usage for that child alone, so the peak memory
    // is not mixed with other runs.
    wait4(pid, &status, 0, &usage);
    t.seconds = clock.nsecsElapsed() / 1e9;
    t.ran = true;
    // A child ended by a signal has no exit status; -1 makes main treat it as a failure.
    t.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    t.peakRssKb = usage.ru_maxrss;
    return t;
}

// One fetch through an outage of the media host.
int runFaults(const QString &fetcher, int segments, int latencyMs, int outageSeconds)
{
    QTextStream out(stdout);
    orvane::localservice::LocalService service;
    // start() returns the listening port; 0 means it could not listen.
    if (service.start() == 0) {
        out << "cannot start the local service\n";
        return 1;
    }
    // The asset name carries the segment count and the 1500000-byte segment size that total below
    // is computed from.
    const QString asset = QStringLiteral("synthetic-%1-1500000").arg(segments);
    // The byte count is taken over segment requests only, so playlist traffic does not enter the
    // "fetched twice" figure.
    const QString pattern = QStringLiteral("/media/") + asset + QStringLiteral("/hls/video/*");
    // The latency fault covers every path under the asset, playlists included, just as in the
    // normal benchmark.
    service.addFault({.path = QStringLiteral("/media/") + asset + QStringLiteral("/*"),
        .latency = std::chrono::milliseconds(latencyMs)});
    const QString master
        = service.baseURL() + QStringLiteral("/media/") + asset + QStringLiteral("/hls/master.m3u8");
    // The scratch folder lives under the working directory and is deleted when scratch goes out of
    // scope at return.
    QTemporaryDir scratch(QDir::current().filePath(QStringLiteral("bench-download-XXXXXX")));
    // The product is computed in qint64 because int would overflow for large counts: 2000 segments
    // give 3,000,000,000 bytes.
    const qint64 total = qint64(segments) * 1500000;
    out << "segments " << segments << " x 1.5 MB, " << latencyMs << " ms per request, outage of "
        << outageSeconds << " s a third of the way in\n";
    out.flush();

    // The fetcher's one-shot command writes into a fresh folder inside scratch.
    const pid_t pid
        = spawnQuiet({fetcher, "fetch", master, "--into", scratch.filePath(QStringLiteral("fetch"))});
    // spawnQuiet reports failure as -1.
    if (pid <= 0) {
        out << "cannot start " << fetcher << "\n";
        return 1;
    }
    int status = 0;
    bool ended = false;
    // The loop polls every 20 ms until a third of the segment bytes have gone out. For 300
    // segments that is 450,000,000 / 3 = 150,000,000 bytes, about 100 segments.
    while (service.bytesSent(pattern) < total / 3) {
        // WNOHANG checks without blocking and reaps the child if it has already exited. A fetch
        // that ends before the threshold leaves no outage to measure.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        QThread::msleep(20);
    }
    if (ended) {
        out << "the fetch ended before the outage\n";
        return 1;
    }
    // The fetcher keeps running through the outage; only the service side changes.
    service.goOffline();
    // This sleep blocks this thread for the whole outage. main clamps outageSeconds to at least 0.
    QThread::sleep(unsigned(outageSeconds));
    // If the service cannot listen again, the fetcher is stopped and reaped so it does not outlive
    // the benchmark.
    if (!service.goOnline()) {
        out << "the local service could not listen again\n";
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
        return 1;
    }
    // The timer starts only once the host is back, so the outage itself is not part of the
    // measured time.
    QElapsedTimer sinceReturn;
    sinceReturn.start();
    waitpid(pid, &status, 0);
    const double seconds = sinceReturn.nsecsElapsed() / 1e9;
    // A fetch killed by a signal or ending with any nonzero code counts as failed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        out << "the fetch failed\n";
        return 1;
    }
    // Answers cut by the outage are logged after the fact; give the log a moment to settle.
    QThread::msleep(500);
    // Bytes beyond one full copy of the segments are counted as fetched twice. For example,
    // 451,500,000 bytes sent for 300 segments gives 1,500,000, one segment's worth.
    const qint64 twice = service.bytesSent(pattern) - total;
    out << QString::asprintf("from the network's return to the finish: %.1f s\n", seconds);
    out << QString::asprintf("bytes fetched twice: %.1f MB (%lld bytes)\n", twice / 1e6, qlonglong(twice));
    out << "goals: <= 5 s when reachability is reported, <= 60 s otherwise (not reported here: the host went"
           " away, not the network); bytes twice <= transfers in flight (16) x one segment (1.5 MB)\n";
    // Only the 60 s bound is checked, because this run never reports reachability to the fetcher.
    out << QString::asprintf("  return to finish: %s\n", seconds <= 60 ? "(met)" : "(missed)");
    // The bound is 16 × 1,500,000 = 24,000,000 bytes.
    out << QString::asprintf("  bytes twice:      %s\n", twice <= 16 * 1500000 ? "(met)" : "(missed)");
    return 0;
}

// The values are sorted into a copy. An odd count gives the middle value; an even count gives the
// upper of the two middle values, so {3, 1, 2, 4} gives 3. An empty list gives 0, which main reads
// as "no successful run".
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int segments = 300;
    int latencyMs = 20;
    int runs = 3;
    int outageSeconds = 60;
    QStringList args = app.arguments();
    // removeAll strips --faults wherever it stands, so the remaining arguments pair up as flag and
    // value.
    const bool faults = args.removeAll(QStringLiteral("--faults")) > 0;
    // Arguments are read in pairs from index 1. An unknown flag is skipped together with the word
    // after it, and a trailing flag without a value is ignored. toInt gives 0 for non-numbers.
    // Only runs and outageSeconds are clamped.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--segments"))
            segments = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--latency-ms"))
            latencyMs = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--runs"))
            runs = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--outage-seconds"))
            outageSeconds = std::max(0, args[i + 1].toInt());
    }
    QTextStream out(stdout);
    // The fetcher is located relative to this binary: two folders up, then bin.
    const QString fetcher
        = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../../bin/orvane-downloadd"));
    if (!QFile::exists(fetcher)) {
        out << "orvane-downloadd not found at " << fetcher << "\n";
        return 1;
    }
    // Fault mode runs the fetcher alone and never reaches the peer comparison.
    if (faults)
        return runFaults(fetcher, segments, latencyMs, outageSeconds);

    orvane::localservice::LocalService service;
    if (service.start() == 0) {
        out << "cannot start the local service\n";
        return 1;
    }
    const QString asset = QStringLiteral("synthetic-%1-1500000").arg(segments);
    service.addFault({.path = QStringLiteral("/media/") + asset + QStringLiteral("/*"),
        .latency = std::chrono::milliseconds(latencyMs)});
    const QString master
        = service.baseURL() + QStringLiteral("/media/") + asset + QStringLiteral("/hls/master.m3u8");
    // The curl and aria2c lists, and ffmpeg's playlist URL, are built by appending segment file
    // names to this prefix.
    const QString base
        = service.baseURL() + QStringLiteral("/media/") + asset + QStringLiteral("/hls/video/");

    QTemporaryDir scratch(QDir::current().filePath(QStringLiteral("bench-download-XXXXXX")));
    // The curl config gets a url/output line pair for each segment. The aria2c input file gets
    // each URL followed by an indented out= option.
    QFile list(scratch.filePath(QStringLiteral("curl.cfg")));
    list.open(QIODevice::WriteOnly);
    QFile aria(scratch.filePath(QStringLiteral("aria2.txt")));
    aria.open(QIODevice::WriteOnly);
    for (int i = 0; i < segments; ++i) {
        // Names are padded to five digits, so i = 7 gives seg00007.ts.
        const QString name = QStringLiteral("seg%1.ts").arg(i, 5, 10, QLatin1Char('0'));
        // curl always writes into scratch/curl, the same folder in every round, which is why that
        // folder is cleared before each run.
        list.write(QStringLiteral("url = \"%1%2\"\noutput = \"%3/curl/%2\"\n")
                       .arg(base, name, scratch.path())
                       .toUtf8());
        // out= is relative to the -d folder that each aria2c run receives.
        aria.write(QStringLiteral("%1%2\n  out=%2\n").arg(base, name).toUtf8());
    }
    // Closing flushes both lists to disk before any peer reads them.
    list.close();
    aria.close();

    // One row of the comparison. command builds the argv for a given round. times holds only
    // successful runs. missing is set once before the rounds start, and failed excludes the peer
    // from all later rounds.
    struct Peer
    {
        QString name;
        std::function<QStringList(int)> command;
        std::vector<double> times;
        long peakRssKb = 0;
        bool missing = false;
        bool failed = false;
    };
    // Each peer and round gets its own output folder, such as "fetch-2", so rounds never see an
    // earlier round's files.
    auto dir = [&](const QString &name, int round) {
        return scratch.filePath(QStringLiteral("%1-%2").arg(name).arg(round));
    };
    // The order matters: index 0 (this fetcher), 1 (curl) and 3 (ffmpeg) are read by position in
    // the report below.
    std::vector<Peer> peers {
        {QStringLiteral("orvane-downloadd"),
            [&](int r) {
                return QStringList {fetcher, "fetch", master, "--into", dir("fetch", r)};
            }},
        {QStringLiteral("curl -Z 16"),
            [&](int) {
                // The round is ignored because curl's output paths are fixed inside the config
                // file.
                return QStringList {
                    "curl", "-s", "-Z", "--parallel-max", "16", "--create-dirs", "-K", list.fileName()};
            }},
        {QStringLiteral("aria2c -j16"),
            [&](int r) {
                // This runs 16 downloads at once with one connection per server. Files keep their
                // names and may be overwritten, and no space is preallocated.
                return QStringList {"aria2c", "-q", "-j16", "-x1", "--allow-overwrite=true",
                    "--auto-file-renaming=false", "--file-allocation=none", "-d", dir("aria2", r), "-i",
                    aria.fileName()};
            }},
        {QStringLiteral("ffmpeg -c copy"),
            [&](int r) {
                // ffmpeg does not create the output folder, so building the command creates it.
                // The presence check at 262 therefore also creates ffmpeg-0 ahead of time.
                QDir().mkpath(dir("ffmpeg", r));
                // The synthetic segments are deterministic bytes, not a stream ffmpeg can demux; its
                // hls protocol fetches the same segments one after another and the copy writes them.
                return QStringList {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "data", "-i",
                    "hls+" + base + "index.m3u8", "-map", "0", "-c", "copy", "-f", "data",
                    dir("ffmpeg", r) + "/out.bin"};
            }},
    };
    for (Peer &peer : peers) {
        // command(0) is called only to read the program name.
        const QString program = peer.command(0).first();
        // A program given by absolute path (this fetcher, already checked in main) counts as
        // present; the others are looked up on PATH.
        peer.missing = !QFileInfo(program).isAbsolute() && QStandardPaths::findExecutable(program).isEmpty();
    }

    out << "segments " << segments << " x 1.5 MB, " << latencyMs << " ms per request, " << runs
        << " runs (median)\n";
    out.flush();
    // Rounds form the outer loop, so each round runs every peer in list order before the next
    // round starts.
    for (int round = 0; round < runs; ++round) {
        for (Peer &peer : peers) {
            if (peer.missing || peer.failed)
                continue;
            // Each run starts clean and leaves no data behind to fill the disk.
            QDir(scratch.filePath(QStringLiteral("curl"))).removeRecursively();
            const Timing t = run(peer.command(round));
            // A single failed run marks the peer as failed for the whole report, even when earlier
            // rounds succeeded (see 295).
            if (!t.ran || t.exitCode != 0) {
                peer.failed = true;
                continue;
            }
            peer.times.push_back(t.seconds);
            // The reported peak is the largest over all rounds, while the reported time is a
            // median.
            peer.peakRssKb = std::max(peer.peakRssKb, t.peakRssKb);
            // Every possible output folder of this round is removed, although only the current
            // peer wrote one, so the disk does not fill across runs.
            for (const char *name : {"fetch", "aria2", "ffmpeg"})
                QDir(dir(QString::fromLatin1(name), round)).removeRecursively();
        }
    }

    // ours is 0 when this fetcher never succeeded, and 0 suppresses every ratio and the goals
    // below.
    const double ours = median(peers[0].times);
    out << "\n";
    for (const Peer &peer : peers) {
        // The name is padded left-aligned to 18 characters; the width is then reset so the
        // following numbers are not padded.
        out << qSetFieldWidth(18) << Qt::left << peer.name << qSetFieldWidth(0);
        if (peer.missing) {
            out << "not installed\n";
            continue;
        }
        if (peer.failed || peer.times.empty()) {
            out << "failed\n";
            continue;
        }
        const double t = median(peer.times);
        // Throughput is segments × 1.5 MB over the median time; for example, 300 segments in 9 s
        // gives 50.0 MB/s. RSS is converted from kB to MB by dividing by 1024.
        out << QString::asprintf(
            "%6.2f s  %7.1f MB/s  peak RSS %6.1f MB", t, segments * 1.5 / t, peer.peakRssKb / 1024.0);
        // A ratio below 1 means this fetcher was faster. For example, ours at 9 s against curl at
        // 10 s prints 0.90.
        if (&peer != &peers[0] && ours > 0)
            out << QString::asprintf("   orvane-downloadd / this = %.2f", ours / t);
        out << "\n";
    }
    if (ours > 0) {
        out << "\ngoals: time <= 1.0 x curl -Z 16; >= 6 x faster than ffmpeg; peak RSS <= 40 MB\n";
        const Peer &curl = peers[1];
        const Peer &ffmpeg = peers[3];
        // A missing or failed peer has no times, so its goal line is left out.
        if (!curl.times.empty())
            out << QString::asprintf("  vs curl:   %.2f x %s\n", ours / median(curl.times),
                ours <= 1.0 * median(curl.times) ? "(met)" : "(missed)");
        if (!ffmpeg.times.empty())
            out << QString::asprintf("  vs ffmpeg: %.1f x faster %s\n", median(ffmpeg.times) / ours,
                median(ffmpeg.times) / ours >= 6 ? "(met)" : "(missed)");
        // The 40 MB limit is compared in kB: 40 × 1024 = 40,960.
        out << QString::asprintf("  peak RSS:  %.1f MB %s\n", peers[0].peakRssKb / 1024.0,
            peers[0].peakRssKb <= 40 * 1024 ? "(met)" : "(missed)");
    }
    return 0;
}
