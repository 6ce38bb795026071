/*
 * Writes a plain-text crash report from inside a fatal-signal handler, and parses that report back
 * into a Report at the next launch. install() fills one heap-allocated State with the report path,
 * the saved previous actions and an alternate stack, then registers onFatalSignal. setScope()
 * double-buffers the scope JSON so the handler always reads a complete copy. The handler writes
 * numeric header fields, a symbolized backtrace and the active scope using raw write() calls, then
 * restores the previous action and raises the signal again. readReport() reads the same layout
 * back: "name value" lines up to "backtrace", frame lines up to "scope", then the scope JSON.
 */
#include "CrashHandler.h"

#include <QHash>
#include <QJsonDocument>
#include <QMutex>
#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <iterator>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

namespace orvane::CrashHandler {

namespace {

// Signals that install() catches. The first install() saves the action each one had before in
// State::previous, so the handler can hand the signal back.
constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
// Room for the report path including its terminating zero. install() copies at most 4095 bytes,
// and arms the handler only when the whole path fits.
constexpr size_t pathCapacity = 4096;
// Size of each of the two scope buffers. setScope() refuses longer JSON, and
// CrashReporter::renderScope() drops breadcrumbs to stay under it.
constexpr size_t scopeBufferSize = 96 * 1024;
constexpr int maxFrames = 128;
// The handler runs on this stack, including its frames array of 128 pointers and whatever
// backtrace() needs.
constexpr size_t altStackSize = 64 * 1024;

// Everything the handler touches is allocated up front and never freed: the handler may run
// at any moment, including while the process is being torn down.
struct State
{
    // Zero-terminated path. install() rewrites it only while armed is false, so the handler never
    // opens a half-written name.
    char path[pathCapacity] = {};
    // Checked by the handler before writing anything. disarm() clears it, and so does install()
    // while it changes the path.
    std::atomic<bool> armed {false};
    // Index, 0 or 1, of the scope buffer the handler reads. setScope() fills the other buffer and
    // then flips this index.
    std::atomic<int> active {0};
    char scope[2][scopeBufferSize] = {};
    std::atomic<size_t> scopeLength[2] = {0, 0};
    // Indexed by signal number. Only the entries for fatalSignals are filled, and only by the
    // first install().
    struct sigaction previous[NSIG] = {};
    // Keeps a second install() from registering again, which would overwrite previous with our own
    // handler and make the re-raise loop back into it.
    bool installed = false;
};

// Created on the first install() or setScope() and never deleted. The handler dereferences it
// without a lock, and install() creates it before registering the handler.
State *state = nullptr;
// Serializes install, disarm, isArmed and setScope. The handler never takes it, because locking
// inside a signal handler could deadlock.
QMutex stateMutex;

// Loops because write() may accept fewer bytes than asked. It stops on an error or a zero-byte
// write, so the handler cannot spin on a broken descriptor.
void writeAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written <= 0)
            return;
        data += written;
        length -= size_t(written);
    }
}

void writeText(int fd, const char *text)
{
    writeAll(fd, text, std::strlen(text));
}

// Formats without printf or allocation, filling digits from the end backwards. Example: 255 in
// base 16 yields 'f','f' in the last two slots and writes "ff". The do-while writes "0" for zero.
// Thirty-two slots hold any 64-bit value, which needs at most 20 decimal digits.
void writeNumber(int fd, unsigned long long value, unsigned base)
{
    char digits[32];
    int at = int(sizeof digits);
    do {
        digits[--at] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value > 0 && at > 0);
    writeAll(fd, digits + at, sizeof digits - size_t(at));
}

// Emits one "name value" line. Base-16 values get a 0x prefix, which is how readReport() knows to
// parse them as hex.
void writeField(int fd, const char *name, unsigned long long value, unsigned base = 10)
{
    writeText(fd, name);
    writeText(fd, base == 16 ? " 0x" : " ");
    writeNumber(fd, value, base);
    writeText(fd, "\n");
}

// Reads the interrupted instruction address from the signal's machine context. Other architectures
// report 0, which readReport() treats as unknown, keeping every frame.
unsigned long long programCounter(void *context)
{
#if defined(__x86_64__)
    return static_cast<unsigned long long>(static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<ucontext_t *>(context)->uc_mcontext.pc;
#else
    Q_UNUSED(context);
    return 0;
#endif
}

// Uses only async-signal-safe calls. The static entered flag lets only the first fatal signal
// write a report, so a fault inside the handler goes straight to the previous action instead of
// recursing.
void onFatalSignal(int signal, siginfo_t *info, void *context)
{
    static volatile sig_atomic_t entered = 0;
    if (!entered && state->armed.load()) {
        entered = 1;
        // O_TRUNC replaces any older file with the same name. Mode 0600 leaves it readable by its
        // owner only.
        const int fd = ::open(state->path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            timespec now {};
            clock_gettime(CLOCK_REALTIME, &now);
            // The header line that readReport() requires, followed by the numeric fields it
            // collects before "backtrace".
            writeText(fd, "orvane-crash 1\n");
            writeField(fd, "signal", unsigned(signal));
            writeField(fd, "code", unsigned(info ? info->si_code : 0));
            writeField(
                fd, "address", reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr), 16);
            writeField(fd, "pc", context ? programCounter(context) : 0, 16);
            // Wall-clock seconds and milliseconds on separate lines. readReport() recombines them
            // as seconds * 1000 + millis.
            writeField(fd, "time", static_cast<unsigned long long>(now.tv_sec));
            writeField(fd, "millis", static_cast<unsigned long long>(now.tv_nsec / 1000000));
            writeText(fd, "backtrace\n");
            void *frames[maxFrames];
            const int count = backtrace(frames, maxFrames);
            // Return addresses point after their call, which may already be the next function
            // when the call never returns (abort): name the call itself. The interrupted frame's
            // address is the faulting instruction and stays as it is.
            const unsigned long long pc = context ? programCounter(context) : 0;
            for (int i = 0; i < count; ++i) {
                if (reinterpret_cast<unsigned long long>(frames[i]) != pc)
                    frames[i] = static_cast<char *>(frames[i]) - 1;
            }
            // Writes one "module(symbol+offset) [address]" line per frame directly to fd, without
            // the heap allocation that backtrace_symbols() makes.
            backtrace_symbols_fd(frames, count, fd);
            writeText(fd, "scope\n");
            // Loads the index once, so the bytes and the length both come from the same buffer.
            const int active = state->active.load();
            writeAll(fd, state->scope[active], state->scopeLength[active].load());
            writeText(fd, "\n");
            ::fsync(fd);
            ::close(fd);
        }
    }
    // Whoever had the signal before us gets it when we return: normally the default action,
    // which ends the process with the right status (and a core dump where enabled).
    sigaction(signal, &state->previous[signal], nullptr);
    raise(signal);
}

} // namespace

// Copies the path while disarmed. On the first call only, it warms up backtrace(), sets up the
// alternate stack and registers the handler, saving the prior actions. Arming comes last, so the
// handler never sees a partial path.
void install(const QString &reportPath)
{
    QMutexLocker lock(&stateMutex);
    if (!state)
        state = new State;
    const QByteArray path = reportPath.toLocal8Bit();
    state->armed = false;
    // Zeroing first guarantees a terminator when a shorter path replaces a longer one.
    std::memset(state->path, 0, pathCapacity);
    std::memcpy(state->path, path.constData(), std::min(size_t(path.size()), pathCapacity - 1));
    if (!state->installed) {
        // backtrace() loads the unwinder on its first call, which allocates: do it now.
        void *warmUp[2];
        backtrace(warmUp, 2);
        // A stack of its own, so that a stack overflow on the main thread is still reported.
        stack_t altStack {};
        altStack.ss_sp = new char[altStackSize];
        altStack.ss_size = altStackSize;
        sigaltstack(&altStack, nullptr);

        struct sigaction action
        {
        };
        action.sa_sigaction = onFatalSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (const int signal : fatalSignals)
            sigaction(signal, &action, &state->previous[signal]);
        state->installed = true;
    }
    // A path of 4096 bytes or more was cut to 4095 bytes above. Such a path leaves the handler
    // disarmed rather than writing to a different file.
    state->armed = path.size() < qsizetype(pathCapacity);
}

void disarm()
{
    QMutexLocker lock(&stateMutex);
    if (state)
        state->armed = false;
}

bool isArmed()
{
    QMutexLocker lock(&stateMutex);
    return state && state->armed;
}

qsizetype scopeCapacity()
{
    return qsizetype(scopeBufferSize);
}

// Creates the state if needed, so a scope can be set before install(). JSON longer than
// scopeBufferSize is rejected, and the previous scope stays active.
bool setScope(const QByteArray &json)
{
    QMutexLocker lock(&stateMutex);
    if (!state)
        state = new State;
    if (size_t(json.size()) > scopeBufferSize)
        return false;
    // Fill the buffer the handler is not reading, then point the handler at it.
    const int next = 1 - state->active.load();
    std::memcpy(state->scope[next], json.constData(), size_t(json.size()));
    state->scopeLength[next] = size_t(json.size());
    // Flipped only after the bytes and the length are stored, so a handler that reads active finds
    // a complete buffer.
    state->active = next;
    return true;
}

// Numbers outside the fatal set fall back to a generic name. For example, signalName(15) gives
// "signal 15".
QString signalName(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return QStringLiteral("SIGSEGV");
    case SIGBUS:
        return QStringLiteral("SIGBUS");
    case SIGILL:
        return QStringLiteral("SIGILL");
    case SIGFPE:
        return QStringLiteral("SIGFPE");
    case SIGABRT:
        return QStringLiteral("SIGABRT");
    case SIGTRAP:
        return QStringLiteral("SIGTRAP");
    default:
        return QStringLiteral("signal %1").arg(signal);
    }
}

QString signalDescription(int signal)
{
    return QString::fromLocal8Bit(strsignal(signal));
}

namespace {

// Returns the symbol unchanged when demangling fails (status not 0), as happens for a plain C
// name. free() releases the buffer that __cxa_demangle allocates; free(nullptr) does nothing.
QString demangled(const QString &symbol)
{
    int status = -1;
    const QByteArray mangled = symbol.toLatin1();
    char *name = abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status);
    const QString result = status == 0 && name ? QString::fromLatin1(name) : symbol;
    std::free(name);
    return result;
}

// One line of backtrace_symbols_fd: "module(symbol+0xoffset) [0xaddress]", where the symbol
// or the whole parenthesis may be missing.
QJsonObject frameFromLine(const QString &line)
{
    // Capture 1 is the module (lazy, and may be empty), capture 2 is the text inside the
    // parentheses, and capture 3 is the hex address. Example: "libx.so(_ZN1aEv+0x1a) [0x7f00]"
    // gives package "libx.so", function demangled from "_ZN1aEv", and instruction_addr "0x7f00".
    static const QRegularExpression re(
        QStringLiteral("^(.*?)(?:\\(([^)]*)\\))?\\s*\\[(0x[0-9a-fA-F]+)\\]\\s*$"));
    const auto match = re.match(line);
    // A line without a bracketed address, such as the empty piece after the last newline, gives an
    // empty object that readReport() skips.
    if (!match.hasMatch())
        return {};
    QJsonObject frame {{QStringLiteral("instruction_addr"), match.captured(3)}};
    if (!match.captured(1).isEmpty())
        frame.insert(QStringLiteral("package"), match.captured(1));
    // Drops the "+0x..." offset. A frame shown as "(+0x10)" has no symbol and gets no function
    // field.
    const QString symbol = match.captured(2).section(u'+', 0, 0);
    if (!symbol.isEmpty())
        frame.insert(QStringLiteral("function"), demangled(symbol));
    return frame;
}

} // namespace

// Returns nullopt unless the header line and the backtrace marker are present and a signal field
// parsed.
std::optional<Report> readReport(const QByteArray &contents)
{
    const qsizetype backtraceAt = contents.indexOf("\nbacktrace\n");
    if (!contents.startsWith("orvane-crash 1\n") || backtraceAt < 0)
        return std::nullopt;
    Report report;
    QHash<QByteArray, quint64> fields;
    // Each line splits at its first space. A value starting with 0x parses as hex; any other value
    // parses as decimal. Lines with no space, or with a value that is not a number, are skipped.
    // The header "orvane-crash 1" itself lands as a harmless field.
    for (const QByteArray &line : contents.left(backtraceAt).split('\n')) {
        const qsizetype space = line.indexOf(' ');
        const QByteArray value = line.mid(space + 1);
        bool ok = false;
        const quint64 number
            = value.startsWith("0x") ? value.mid(2).toULongLong(&ok, 16) : value.toULongLong(&ok);
        if (space > 0 && ok)
            fields.insert(line.left(space), number);
    }
    const bool haveSignal = fields.contains("signal");
    report.signal = int(fields.value("signal"));
    report.code = int(fields.value("code"));
    report.faultAddress = fields.value("address");
    const quint64 pc = fields.value("pc");
    const qint64 seconds = qint64(fields.value("time"));
    const qint64 millis = qint64(fields.value("millis"));
    // Only the signal is required. A missing time, code, address or pc reads as 0.
    if (!haveSignal)
        return std::nullopt;
    report.time = QDateTime::fromMSecsSinceEpoch(seconds * 1000 + millis, Qt::UTC);

    // sizeof counts the literal's terminating zero, hence the -1. framesAt ends up as the first
    // byte after "\nbacktrace\n".
    const qsizetype framesAt = backtraceAt + qsizetype(sizeof("\nbacktrace\n")) - 1;
    const qsizetype scopeAt = contents.indexOf("scope\n", framesAt);
    // Without a scope marker, everything after the backtrace is read as frame text.
    const QByteArray frameText = contents.mid(framesAt, scopeAt < 0 ? -1 : scopeAt - framesAt);
    QList<QJsonObject> frames;
    for (const QByteArray &line : frameText.split('\n')) {
        const QJsonObject frame = frameFromLine(QString::fromLocal8Bit(line));
        if (!frame.isEmpty())
            frames.append(frame);
    }
    // The first frames are the handler and the kernel's return path; the crash is at the
    // interrupted program counter.
    const QString crashedAt = QStringLiteral("0x") + QString::number(pc, 16);
    const auto crashed = std::find_if(frames.begin(), frames.end(), [&crashedAt](const QJsonObject &frame) {
        return frame.value(QLatin1String("instruction_addr")).toString() == crashedAt;
    });
    if (pc != 0 && crashed != frames.end())
        frames.erase(frames.begin(), crashed);
    // backtrace lists the innermost frame first. Copying in reverse gives the outermost-first
    // order that Report::frames promises.
    std::copy(frames.crbegin(), frames.crend(), std::back_inserter(report.frames));

    // The 6 skips "scope\n". Unparsable JSON yields an empty scope object rather than rejecting
    // the whole report.
    if (scopeAt >= 0)
        report.scope = QJsonDocument::fromJson(contents.mid(scopeAt + 6).trimmed()).object();
    return report;
}

} // namespace orvane::CrashHandler
