#pragma once

#include "DownloadError.h"
#include "DownloadWaiting.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <optional>

namespace orvane {

// Why a download task ended badly. The download service's cancelled code marks a task cancelled
// on request.
struct DownloadTaskError
{
    static constexpr int cancelledCode = downloads::DownloadCode::Cancelled;

    QString domain;
    int code = 0;
    QString description;

    bool isCancellation() const { return code == cancelledCode; }
    // "domain code: description", the error's full textual description.
    QString fullDescription() const;
    bool operator==(const DownloadTaskError &) const = default;
};

// One task of the background download service as the app sees it. The service owns the work;
// this object mirrors it and forwards the operations.
class DownloadTask : public QObject
{
    Q_OBJECT
public:
    enum class State { Running = 0, Suspended = 1, Canceling = 2, Completed = 3 };
    Q_ENUM(State)

    using QObject::QObject;

    // The rental id the task was created for; empty when it has none.
    virtual QString taskDescription() const = 0;
    virtual QUrl assetURL() const = 0;
    virtual State state() const = 0;
    virtual qint64 countOfBytesReceived() const = 0;
    virtual qint64 countOfBytesExpectedToReceive() const = 0;
    virtual std::optional<DownloadTaskError> error() const = 0;
    // Of the whole download, 0 to 1.
    virtual double fractionCompleted() const = 0;
    // Why a running task is not moving, when it is not.
    virtual DownloadWaiting waiting() const { return {}; }
    // Tasks of other kinds may appear in the list; only asset downloads are adopted.
    virtual bool isAssetDownloadTask() const { return true; }

    virtual void resume() = 0;
    virtual void suspend() = 0;
    virtual void cancel() = 0;

Q_SIGNALS:
    void fractionCompletedChanged(double fraction);
    void waitingChanged();
    // state() changed: by a command of ours, or by the service's word on it.
    void stateChanged();
};

// What a new download fetches: the asset, its title, the variant (by its peak bit rate; none
// picks the highest) and whether every audio and subtitle rendition comes along.
struct DownloadConfiguration
{
    QUrl assetURL;
    QString title;
    std::optional<double> peakBitRate;
    bool allMediaSelections = true;
    // The package an earlier, failed download of the same film left: the service goes on in it
    // when it fits (same address, same variant choice) and removes it otherwise.
    std::optional<QString> resumeFrom;
    std::optional<int> height; // of the chosen variant: two may share a peak bit rate
    // Transient failures are waited out until then (the viewing window's end); none: a week.
    std::optional<QDateTime> deadline;
    // A repair instead of a download: the complete package at `package`, downloaded from
    // assetURL, gets these files (as its manifest names them; every file when empty) fetched
    // again. The task then reports and finishes like a download of that package.
    struct Repair
    {
        QString package;
        QStringList files;
    };
    std::optional<Repair> repair;
    // A download asked for before its window opens: the service holds it until then and starts
    // it by itself, also while the app is closed.
    std::optional<QDateTime> notBefore;
};

// The app's side of the background download service, which keeps downloading while the app is
// not running and hands its tasks back to the next run. Reports arrive on the main thread.
class BackgroundDownloadSession : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Every task the service holds, with its state; finished tasks whose end was not yet
    // delivered are listed too, and their didComplete follows the list.
    virtual QCoro::Task<QList<DownloadTask *>> allTasks() = 0;
    virtual DownloadTask *makeAssetDownloadTask(
        const DownloadConfiguration &configuration, const QString &taskDescription)
        = 0;
    // The newest complete package the service holds for a source address.
    virtual std::optional<QString> findPackage(const QUrl &downloadedFrom) const = 0;
    // Where the service keeps its packages; nothing outside it is ever removed on its behalf.
    virtual QString packageFolder() const = 0;
    // True while the service can be asked to cancel a task: it then stops the task's work and
    // removes its package itself. False once it could not be started or reached, and for a
    // session without a service of its own: the caller removes the files.
    virtual bool cancelsInService() const { return false; }
    // The packages the app's records name. The service removes every other package folder that
    // none of its tasks names.
    virtual void keepPackages(const QStringList &paths) { Q_UNUSED(paths); }

Q_SIGNALS:
    void willDownloadTo(orvane::DownloadTask *task, const QString &path);
    // Seconds of the programme fully on disk, out of the seconds expected.
    void didLoadTimeRanges(orvane::DownloadTask *task, double loadedSeconds, double expectedSeconds);
    void didFinishDownloadingTo(orvane::DownloadTask *task, const QString &path);
    void didComplete(orvane::DownloadTask *task, const std::optional<orvane::DownloadTaskError> &error);
};

} // namespace orvane
