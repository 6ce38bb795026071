#include "DownloadService.h"
#include "FetchCommand.h"
#include "TaskTable.h"

#include <QCoreApplication>
#include <QTextStream>

#include <csignal>

namespace {

int usage()
{
    QTextStream(stderr) << "usage: orvane-downloadd serve --session IDENTIFIER [--only-if-pending]\n"
                           "       orvane-downloadd fetch URL --into DIR [--peak-bit-rate N]\n";
    return 2;
}

// The service of one session identifier, until it has been idle for a while. With
// --only-if-pending (how it is started at log-in) it leaves at once unless its task table holds
// work, and is content when another service already does that work.
int serve(QStringList arguments)
{
    using orvane::downloads::DownloadService;
    const bool onlyIfPending = arguments.removeAll(QStringLiteral("--only-if-pending")) > 0;
    if (arguments.size() != 2 || arguments[0] != QLatin1String("--session"))
        return usage();
    if (onlyIfPending) {
        if (!orvane::downloads::ServicePaths::isValidSessionIdentifier(arguments[1]))
            return usage();
        if (!orvane::downloads::TaskTable::hasUnfinishedTasks(
                orvane::downloads::ServicePaths::taskTablePath(arguments[1])))
            return 0;
    }
    DownloadService::Options options;
    options.fetch = orvane::downloads::FetchOptions::fromEnvironment();
    bool ok = false;
    if (const int ms = qEnvironmentVariableIntValue("ORVANE_DOWNLOADD_IDLE_MS", &ok); ok && ms > 0)
        options.idleTimeout = std::chrono::milliseconds(ms);
    // A client that goes away while we write to it must not take the service down with it.
    std::signal(SIGPIPE, SIG_IGN);
    DownloadService service(arguments[1], options);
    switch (service.start()) {
    case DownloadService::StartResult::AlreadyRunning:
        return onlyIfPending ? 0 : 3; // the first service keeps the socket
    case DownloadService::StartResult::Failed:
        QTextStream(stderr) << "orvane-downloadd: cannot serve " << arguments[1] << "\n";
        return 1;
    case DownloadService::StartResult::Listening:
        break;
    }
    QObject::connect(&service, &DownloadService::idle, QCoreApplication::instance(), &QCoreApplication::quit);
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvane-downloadd"));
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.isEmpty())
        return usage();
    if (arguments.first() == QLatin1String("fetch"))
        return orvane::downloads::runFetchCommand(arguments.mid(1));
    if (arguments.first() == QLatin1String("serve"))
        return serve(arguments.mid(1));
    return usage();
}
