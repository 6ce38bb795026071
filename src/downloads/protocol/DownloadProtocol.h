#pragma once

#include "DownloadError.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <optional>

namespace orvane::downloads {

// The app and orvane-downloadd speak over a local socket, one JSON object per line. Every
// message carries the protocol version "v" and a "type". A side that receives a line it cannot
// read (not JSON, another version, an unknown type, a missing member) answers "error" and
// closes the connection.
// 2: tasks say why they wait ("waiting"). 3: "repair".
// 4: a task may be held until a time ("notBefore" in its options).
inline constexpr int protocolVersion = 4;
inline constexpr qsizetype maxMessageBytes = 1024 * 1024;
inline constexpr qsizetype taskListChunkBytes = 64 * 1024;

namespace Message {
// client -> service
inline constexpr char hello[] = "hello"; // answered by "tasks", then undelivered finishes
inline constexpr char list[] = "list"; // answered by "tasks"
// {"task": TaskInfo without state, "resumeFrom"?: path}: created suspended. resumeFrom names the
// package of an earlier failed download of the same address, taken up when it fits.
inline constexpr char create[] = "create";
// {"task": TaskInfo without state, "package": path, "files": [path]}: created suspended, like
// "create". It fetches again only the named files (paths as the manifest has them; all of its
// files when the list is empty) of a complete package of the task's source, into that package,
// with the checks of a download, and reports and finishes like one. A package the service cannot
// repair (not one of its own, in use, of another source, naming files it lacks) finishes the task
// at once with an error.
inline constexpr char repair[] = "repair";
// {"id"}: always answered with the task's state ("task", or "finished" once it has ended), so a
// repeated command does no harm and the answer is what the client believes.
inline constexpr char resume[] = "resume";
inline constexpr char suspend[] = "suspend";
inline constexpr char cancel[] = "cancel";
inline constexpr char acknowledge[] = "ack"; // {"id"}: a finish was handled; the task may go
// {"paths": [path]}: the packages the app's records name; every other package folder that no task
// names is removed.
inline constexpr char keep[] = "keep";
// service -> client
// {"tasks": [TaskInfo], "more"?: true}: a long list comes in several messages, each well under
// maxMessageBytes; the last one has no "more".
inline constexpr char tasks[] = "tasks";
inline constexpr char task[] = "task"; // {"task": TaskInfo}: state or counts changed
inline constexpr char location[] = "location"; // {"id", "path"}
inline constexpr char timeRanges[] = "timeRanges"; // {"id", "loaded": [[start, duration]], "expected"}
inline constexpr char progress[] = "progress"; // {"id", "received", "expected", "fraction"}
inline constexpr char finished[] = "finished"; // {"task": TaskInfo} with "location" and "error"
inline constexpr char waiting[]
    = "waiting"; // {"id", "waiting": TaskWaiting}: a running task waits, or no longer
inline constexpr char error[] = "error"; // {"message"}
} // namespace Message

// Seconds of the programme, [start, start + duration).
struct TimeRange
{
    double start = 0;
    double duration = 0;
    friend bool operator==(const TimeRange &, const TimeRange &) = default;
};

// The states of a platform download task, with their numbers.
enum class TaskState { Running = 0, Suspended = 1, Canceling = 2, Completed = 3 };

struct TaskOptions
{
    std::optional<qint64> peakBitRate; // none: the highest variant with video
    bool allMediaSelections = true; // every audio and subtitle rendition
    std::optional<int> height; // with peakBitRate: tells variants of the same rate apart
    // Transient failures are waited out until then; the service sets it (creation plus 7 days)
    // when the client gives none.
    std::optional<QDateTime> deadline;
    // A running task starts no work before then: a download asked for before its window opens.
    // The service holds it (across restarts, from its table) and starts it by itself.
    std::optional<QDateTime> notBefore;
    friend bool operator==(const TaskOptions &, const TaskOptions &) = default;
};

// Why a running task is not moving, and when it tries again.
struct TaskWaiting
{
    enum class Reason { None, Network, Server, DiskFull };
    Reason reason = Reason::None;
    QDateTime nextAttempt; // invalid: not known
    qint64 bytesNeeded = 0; // with DiskFull: what must be freed to go on

    bool isWaiting() const { return reason != Reason::None; }
    QJsonObject toJson() const;
    static TaskWaiting fromJson(const QJsonObject &object); // an unknown reason reads as None
    friend bool operator==(const TaskWaiting &, const TaskWaiting &) = default;
};

struct TaskInfo
{
    QString id; // chosen by the client that creates the task (a UUID)
    QString description;
    QUrl source;
    QString title;
    TaskOptions options;
    TaskState state = TaskState::Suspended;
    qint64 bytesReceived = 0;
    qint64 bytesExpected = 0;
    double fractionCompleted = 0;
    QString location; // the package folder, once chosen
    std::optional<DownloadError> error;
    TaskWaiting waiting;

    QJsonObject toJson() const;
    // No value when a member is missing or of the wrong kind.
    static std::optional<TaskInfo> fromJson(const QJsonObject &object);
};

struct ProtocolMessage
{
    QString type;
    QJsonObject body;
};

QByteArray encodeMessage(const char *type, QJsonObject body = {});
// No value, and a reason, for anything but a well-formed message of our version.
std::optional<ProtocolMessage> decodeMessage(const QByteArray &line, QString *problem);

// Splits a byte stream into lines. A line longer than maxMessageBytes is a fault of the peer:
// overflowed() says so. A reader that skips such lines instead drops it, counts it in
// skippedLines() and goes on with the next line.
class LineReader
{
public:
    enum class Overlong { Fail, Skip };
    explicit LineReader(Overlong overlong = Overlong::Fail)
        : m_overlong(overlong)
    {
    }

    void append(const QByteArray &bytes);
    std::optional<QByteArray> nextLine();
    bool overflowed() const { return m_overflowed; }
    int skippedLines() const { return m_skipped; }

private:
    QByteArray m_buffer;
    Overlong m_overlong;
    bool m_overflowed = false;
    bool m_skipping = false; // inside an overlong line, until its end
    int m_skipped = 0;
};

// Where both sides find the service of one session identifier (bundle identifier + ".downloads").
namespace ServicePaths {
// Letters, digits, '.', '-' and '_', not starting with '.': the identifier names files.
bool isValidSessionIdentifier(const QString &identifier);
// In the user's private runtime folder (see privateRuntimeFolder); empty when there is none.
QString socketPath(const QString &identifier);
QString dataFolder(const QString &identifier); // $XDG_DATA_HOME/orvane-downloadd/<identifier>
QString packagesFolder(const QString &identifier); // dataFolder/Packages
QString taskTablePath(const QString &identifier); // dataFolder/tasks.json
} // namespace ServicePaths

// The newest complete package downloaded from `source` by the service of this session.
std::optional<QString> findPackage(const QString &sessionIdentifier, const QUrl &source);

} // namespace orvane::downloads

Q_DECLARE_METATYPE(orvane::downloads::TimeRange)
Q_DECLARE_METATYPE(orvane::downloads::TaskWaiting)
