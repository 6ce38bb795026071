// A program that dies the way it is told, for the tests of what must survive a death.
// "segv" (an invalid write) and "abort": starts the crash reporter in ORVANE_CRASH_DIR, leaves a
// trail and crashes; the next reporter that starts in that folder picks the report up.
// "track-then-kill N": tracks N analytics events with a client in ORVANE_ANALYTICS_DIR (sending
// to ORVANE_ANALYTICS_ENDPOINT, if set) and kills itself before any upload could happen.
#include "AnalyticsClient.h"
#include "CrashReporter.h"
#include "Diagnostics.h"

#include <QCoreApplication>

#include <csignal>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace crashhelper {

[[gnu::noinline]] void abortHere()
{
    std::abort();
}

[[gnu::noinline]] void crashHere(const char *how)
{
    if (std::strcmp(how, "abort") == 0)
        abortHere();
    volatile std::uintptr_t nowhere = 0;
    // A write through address zero, hidden from the optimiser, is the fault this helper exists for.
    *reinterpret_cast<volatile int *>(nowhere) = 42; // NOLINT(performance-no-int-to-ptr): on purpose
}

} // namespace crashhelper

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc > 2 && std::strcmp(argv[1], "track-then-kill") == 0) {
        orvane::AnalyticsClient::Configuration configuration {QStringLiteral("helper-key"),
            QUrl(qEnvironmentVariable("ORVANE_ANALYTICS_ENDPOINT")),
            qEnvironmentVariable("ORVANE_ANALYTICS_DIR"), QStringLiteral("Helper"), QStringLiteral("1.0"),
            QStringLiteral("7")};
        configuration.flushAt = 1000;
        orvane::AnalyticsClient client(configuration);
        client.identify(QStringLiteral("user-7"));
        for (int i = 0, count = std::atoi(argv[2]); i < count; ++i)
            client.track(QStringLiteral("Helper Event"), {{QStringLiteral("index"), i}});
        std::raise(SIGKILL);
    }
    orvane::CrashReporter reporter({QUrl(), QStringLiteral("production"), QStringLiteral("9.9.9"),
        qEnvironmentVariable("ORVANE_CRASH_DIR"), QStringLiteral("Crash Helper")});
    reporter.start();
    orvane::CrashReporter::setCurrent(&reporter);
    orvane::Diagnostics::setUser(QStringLiteral("user-7"), QStringLiteral("viewer@example.test"));
    orvane::Diagnostics::breadcrumb(orvane::DiagnosticLevel::Info, QStringLiteral("download"),
        QStringLiteral("start"), {{QStringLiteral("id"), QStringLiteral("ev-1")}});
    orvane::Diagnostics::breadcrumb(orvane::DiagnosticLevel::Info, QStringLiteral("http"),
        QStringLiteral("Authorization: Bearer abcdef0123456789"),
        {{QStringLiteral("password"), QStringLiteral("hunter22")}});
    crashhelper::crashHere(argc > 1 ? argv[1] : "segv");
    return 0;
}
