// orvane-localservice: runs the local stand-in for the screening service until SIGINT or SIGTERM.

#include "LocalService.h"
#include "MediaLibrary.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <pthread.h>

using namespace orvane::localservice;

namespace {

// Every setup or usage failure ends the process through this, with the message on stderr and exit
// status 2.
int fail(const QString &message)
{
    std::fprintf(stderr, "orvane-localservice: %s\n", qPrintable(message));
    return 2;
}

// Prints the demo credentials and the app's configuration keys with this service's URLs; main
// calls it only when --demo is set.
void printDemoDetails(const LocalService &service)
{
    std::printf("demo sign-in: %s / %s (second account: %s / %s)\n", demo::email, demo::password,
        demo::secondEmail, demo::secondPassword);
    std::printf("app configuration: OrvaneAPIURL=%s OrvaneMediaBaseURL=%s OrvaneImageBaseURL=%s "
                "OrvaneAnalyticsEndpoint=%s OrvaneCrashReporterDSN=%s OrvaneUpdateFeedURL=%s\n",
        qPrintable(service.apiURL().toString()), qPrintable(service.mediaBaseURL().toString()),
        qPrintable(service.imageBaseURL().toString()), qPrintable(service.analyticsEndpoint().toString()),
        qPrintable(service.errorReporterDSN()), qPrintable(service.appcastURL().toString()));
}

} // namespace

int main(int argc, char *argv[])
{
    // Block the stop signals before any server thread exists, so that only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Threads inherit the signal mask of the thread that creates them, so every thread started
    // later keeps these signals blocked as well.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvane-localservice"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("A local stand-in for the screening service (127.0.0.1 only)."));
    parser.addHelpOption();
    parser.addOptions({
        {"port", "Port to listen on; 0 picks a free one.", "port", "0"},
        {"demo", "Load the demo accounts and catalogue."},
        {"data", "Folder for the service's files (default: a temporary folder).", "dir"},
        {"media", "Folder of generated media (default: DATA/media).", "dir"},
        {"jwt-secret-file",
            "File whose contents sign the access tokens (or set ORVANE_LOCALSERVICE_JWT_SECRET).", "file"},
        {"token-lifetime", "Lifetime of issued access tokens in seconds.", "seconds"},
        {"fault", "A fault, PATH:key=value,... (repeatable); see README.", "spec"},
        {"analytics-write-key", "Accept only this analytics write key (default: any).", "key"},
        {"error-project", "The error tracker's project id (default 1).", "id"},
        {"error-public-key", "Accept only this error-tracker public key (default: any).", "key"},
        {"appcast-version", "Offer this version in the update feed (default: the app's own).", "version"},
        {"appcast-build", "Its build number (default 1).", "number"},
        {"appcast-notes", "Its release notes (HTML).", "html"},
        {"appcast-file", "Serve this file as the update feed.", "file"},
        {"generate-media", "Generate the media into DIR when it is missing, then exit.", "dir"},
        {"feature-length", "Generate and serve the demo run's feature-length programmes."},
    });
    // Shows --help or reports unknown options and exits here, before anything else runs.
    parser.process(app);
    const auto length = parser.isSet("feature-length") ? media::Length::Feature : media::Length::Short;

    // Generation alone needs no server: it returns 0 once the folder is complete and 2 on failure,
    // without reading the other options.
    if (parser.isSet("generate-media")) {
        const auto error = media::ensure(parser.value("generate-media"), length);
        if (!error.isEmpty())
            return fail(error);
        return 0;
    }

    LocalService::Options options;
    bool ok = true;
    // The default '0' parses as 0, which lets the service choose a free port; negative or
    // non-numeric text fails toUInt.
    const auto port = parser.value("port").toUInt(&ok);
    if (!ok || port > 65535)
        return fail(QStringLiteral("--port needs a number from 0 to 65535"));
    options.port = quint16(port);
    options.demo = parser.isSet("demo");
    options.dataDir = parser.value("data");
    options.mediaDir = parser.value("media");
    // The secret is read from a file or the environment, never from the command line, where any
    // local user could read it.
    if (parser.isSet("jwt-secret-file")) {
        QFile file(parser.value("jwt-secret-file"));
        if (!file.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("cannot read %1").arg(file.fileName()));
        // Trimmed so a trailing newline in the file is not part of the secret; the environment
        // value is used as it stands.
        options.jwtSecret = file.readAll().trimmed();
    } else if (qEnvironmentVariableIsSet("ORVANE_LOCALSERVICE_JWT_SECRET")) {
        options.jwtSecret = qgetenv("ORVANE_LOCALSERVICE_JWT_SECRET");
    }
    // A given but empty source is an error; with neither source set, jwtSecret keeps the default
    // of Options.
    if ((parser.isSet("jwt-secret-file") || qEnvironmentVariableIsSet("ORVANE_LOCALSERVICE_JWT_SECRET"))
        && options.jwtSecret.isEmpty())
        return fail(QStringLiteral("the token secret must not be empty"));
    if (parser.isSet("token-lifetime")) {
        const auto seconds = parser.value("token-lifetime").toLongLong(&ok);
        if (!ok || seconds <= 0)
            return fail(QStringLiteral("--token-lifetime needs a positive number of seconds"));
        options.tokenLifetime = std::chrono::seconds(seconds);
    }

    // Declared in main so the temporary folder outlives the service and is removed when main
    // returns.
    QTemporaryDir temporaryData;
    if (options.dataDir.isEmpty())
        options.dataDir = temporaryData.path();
    if (options.mediaDir.isEmpty())
        options.mediaDir = qEnvironmentVariable("ORVANE_LOCALSERVICE_MEDIA", options.dataDir + "/media");
    if (!media::isComplete(options.mediaDir, length)) {
        std::fprintf(
            stderr, "orvane-localservice: generating media into %s (once)\n", qPrintable(options.mediaDir));
        const auto error = media::ensure(options.mediaDir, length);
        if (!error.isEmpty())
            return fail(error);
    }

    options.analyticsWriteKey = parser.value("analytics-write-key");
    options.errorPublicKey = parser.value("error-public-key");
    if (parser.isSet("error-project"))
        options.errorProjectId = parser.value("error-project");

    LocalService service(options);
    // A feed file wins over --appcast-version; --appcast-build and --appcast-notes matter only
    // together with a version.
    if (parser.isSet("appcast-file")) {
        QFile file(parser.value("appcast-file"));
        if (!file.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("cannot read %1").arg(file.fileName()));
        service.setAppcastXml(file.readAll());
    } else if (parser.isSet("appcast-version")) {
        AppcastRelease release;
        release.shortVersion = parser.value("appcast-version");
        release.build = parser.isSet("appcast-build") ? parser.value("appcast-build") : QStringLiteral("1");
        release.notesHtml = parser.isSet("appcast-notes") ? parser.value("appcast-notes")
                                                          : QStringLiteral("<p>A newer version.</p>");
        release.published = QDateTime::currentDateTimeUtc();
        service.setAppcast({release});
    }
    // Faults are added in command-line order; the first spec that fails to parse stops the
    // program, naming the spec and the reason.
    for (const auto &spec : parser.values("fault")) {
        QString error;
        const auto fault = Fault::fromSpec(spec, &error);
        if (!fault)
            return fail(QStringLiteral("--fault %1: %2").arg(spec, error));
        service.addFault(*fault);
    }

    // A result of 0 is taken as failure; the message repeats the requested port, which may itself
    // be 0.
    if (service.start() == 0)
        return fail(QStringLiteral("cannot listen on 127.0.0.1:%1").arg(port));
    std::printf("orvane-localservice listening port=%u url=%s\n", unsigned(service.port()),
        qPrintable(service.baseURL()));
    // The admin endpoints change what the service answers: only whoever started it may use them.
    std::printf("admin token=%s (send \"Authorization: Bearer TOKEN\" to /_admin/...)\n",
        qPrintable(service.adminToken()));
    if (options.demo)
        printDemoDetails(service);
    // The listening and admin lines are flushed at once, so a process reading stdout through a
    // pipe sees them without waiting for the buffer to fill.
    std::fflush(stdout);

    int received = 0;
    // Blocks until SIGINT or SIGTERM arrives; since both are blocked in every thread, this call is
    // the only place that receives them, and the service stops before main returns 0.
    sigwait(&stopSignals, &received);
    service.stop();
    return 0;
}
