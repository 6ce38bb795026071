// A program that starts the crash reporter, leaves a trail and then dies the way it is told:
// "segv" (an invalid write), "abort". Its report is picked up by the next reporter that starts
// in the same folder (ORVANE_CRASH_DIR).
#include "CrashReporter.h"
#include "Diagnostics.h"

#include <QCoreApplication>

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
    *reinterpret_cast<volatile int *>(nowhere) = 42;
}

} // namespace crashhelper

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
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
