#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace orvane::CrashHandler {

// Installs the process's handler for fatal signals (segmentation fault, bus error, illegal
// instruction, floating-point exception, abort, trap). When one arrives, the handler writes a
// crash report to reportPath, using only async-signal-safe calls, and hands the signal on to the
// handler that was there before (normally the default: the process ends). Installing again only
// moves the target file.
void install(const QString &reportPath);
// Leaves the handler in place but writes nothing any more.
void disarm();
bool isArmed();

// The JSON object the next crash report carries (user, breadcrumbs, release...): rendered by the
// reporter whenever it changes, because nothing can be built once the process is crashing.
// Returns false (and keeps the previous scope) when it does not fit the handler's buffer.
bool setScope(const QByteArray &json);
qsizetype scopeCapacity();

// A crash report read back at the next launch.
struct Report
{
    int signal = 0;
    int code = 0;
    quint64 faultAddress = 0;
    QDateTime time;
    // Frames of the crashed thread, outermost caller first, the crashing frame last.
    QJsonArray frames;
    QJsonObject scope;
};
std::optional<Report> readReport(const QByteArray &contents);

// "SIGSEGV" and its description, "Segmentation fault".
QString signalName(int signal);
QString signalDescription(int signal);

} // namespace orvane::CrashHandler
