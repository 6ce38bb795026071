/*
 * Fetches one package in the foreground from command-line arguments and reports how it goes. The
 * arguments are parsed into an address, a target folder and fetch options. A PackageFetcher is
 * then built, and its progress, waiting and finished signals are connected to handlers that print
 * to standard error. The Qt event loop runs until the finished handler leaves it. The package
 * folder is printed on standard output on success, and the exit code is returned: 0 for success, 1
 * for a failed download, 2 for bad arguments.
 */
#include "FetchCommand.h"

#include "PackageFetcher.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QTextStream>

#include <cstdio>

namespace orvane::downloads {

namespace {

// Prints the problem and the usage line to standard error and returns 2, so a caller can return it
// directly and a usage error stays distinct from a failed download (1).
int usage(const QString &problem)
{
    QTextStream err(stderr);
    err << "orvane-downloadd: " << problem << "\n"
        << "usage: orvane-downloadd fetch URL --into DIR [--peak-bit-rate N]\n";
    return 2;
}

} // namespace

int runFetchCommand(const QStringList &arguments)
{
    QUrl url;
    QString into;
    // Starts from the options the environment gives; a flag given on the command line overrides
    // them.
    FetchOptions options = FetchOptions::fromEnvironment();
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &a = arguments[i];
        // A flag given as the last argument has no value, so it falls through to the final branch
        // and is reported as unexpected.
        if (a == QLatin1String("--into") && i + 1 < arguments.size()) {
            into = arguments[++i];
        } else if (a == QLatin1String("--peak-bit-rate") && i + 1 < arguments.size()) {
            bool ok = false;
            const qint64 rate = arguments[++i].toLongLong(&ok);
            if (!ok || rate <= 0)
                return usage(
                    QStringLiteral("--peak-bit-rate needs a positive whole number of bits per second"));
            options.peakBitRate = rate;
        } else if (!a.startsWith(QLatin1String("--")) && url.isEmpty()) {
            // Only the first argument that is not a flag becomes the address; a second one finds
            // url already set and is reported as unexpected.
            url = QUrl(a, QUrl::StrictMode);
            if (!url.isValid()
                || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
                return usage(QStringLiteral("not an http or https address: %1").arg(a));
        } else {
            return usage(QStringLiteral("unexpected argument %1").arg(a));
        }
    }
    if (url.isEmpty() || into.isEmpty())
        return usage(QStringLiteral("an address and --into DIR are needed"));

    // A relative --into is resolved against the current directory before the fetcher sees it.
    PackageFetcher fetcher(url, QDir(into).absolutePath(), options);
    QElapsedTimer clock;
    clock.start();
    // Stays 1 if the event loop ends without the finished handler having run.
    int exitCode = 1;
    const bool tty = isatty(fileno(stderr));
    QObject::connect(&fetcher, &PackageFetcher::progressChanged, &fetcher,
        [&](qint64 received, qint64 expected, double fraction) {
            // The 1 ms floor keeps the first rate finite; for example, 5 MB after 2 s prints 2.5
            // MB/s.
            const double seconds = std::max(0.001, clock.elapsed() / 1000.0);
            std::fprintf(stderr, "%s%5.1f%%  %.1f / %.1f MB  %.1f MB/s%s", tty ? "\r" : "", fraction * 100,
                received / 1e6, expected / 1e6, received / 1e6 / seconds, tty ? "" : "\n");
            std::fflush(stderr);
        });
    // Why nothing moves, on a line of its own, so that a script (and a test) can see it.
    QObject::connect(&fetcher, &PackageFetcher::waitingChanged, &fetcher, [&](const TaskWaiting &waiting) {
        // Picked by the reason's integer value, so the order of the entries follows the enum's
        // declaration.
        static const char *const reasons[]
            = {"", "waiting for the network", "waiting for the server", "waiting: disk full"};
        if (!waiting.isWaiting())
            return;
        QString line = QString::fromLatin1(reasons[int(waiting.reason)]);
        if (waiting.bytesNeeded > 0)
            line += QStringLiteral(", %1 MB more needed").arg(double(waiting.bytesNeeded) / 1e6, 0, 'f', 1);
        if (waiting.nextAttempt.isValid())
            line
                += QStringLiteral(", next attempt in %1 s")
                       .arg(std::max<qint64>(0, QDateTime::currentDateTimeUtc().secsTo(waiting.nextAttempt)));
        // On a terminal, a leading newline first ends the progress line that carriage returns keep
        // rewriting.
        std::fprintf(stderr, "%s%s\n", tty ? "\n" : "", qPrintable(line));
        std::fflush(stderr);
    });
    QObject::connect(&fetcher, &PackageFetcher::finished, &fetcher, [&](const DownloadError &error) {
        if (tty)
            std::fputc('\n', stderr);
        if (error.isNull()) {
            // Only the folder goes to standard output, so a script can capture it cleanly.
            std::fprintf(stdout, "%s\n", qPrintable(fetcher.packageFolder()));
            std::fprintf(stderr, "complete in %.2f s\n", clock.elapsed() / 1000.0);
            exitCode = 0;
        } else {
            std::fprintf(stderr, "failed: %s\n", qPrintable(error.text()));
            exitCode = 1;
        }
        // Leaves the event loop, so that exec returns and the exit code chosen here is returned.
        QCoreApplication::exit(exitCode);
    });
    fetcher.start();
    QCoreApplication::exec();
    return exitCode;
}

} // namespace orvane::downloads
