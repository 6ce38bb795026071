/*
 * Keeps the list of download records, loaded from a store file, and drives a background download
 * session's tasks for them. The constructor loads the records, connects the session's four
 * reports, asks the session for the tasks it still holds and removes expired downloads. Until that
 * task list has been adopted, pause, resume and cancel for an id with no live task are queued and
 * applied in adopt. Each live task is kept by rental id in m_tasks and watched through three
 * connections that feed progress, waiting and paused state, and the report handlers ignore a task
 * that is no longer the current one for its id. Each record change goes through update or
 * removeRecords, which write the whole list and emit recordsChanged; retry and repair keep a
 * failed or damaged package so the next task can go on from it.
 */
#include "DownloadManager.h"

#include "AssetInspection.h"
#include "Diagnostics.h"
#include "HlsError.h"
#include "PackageManifest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QTimer>

#include <cmath>
#include <limits>

// Used for the warnings logged when the service refuses a task, a package lies outside the
// download folder, or the downloads file cannot be written.
Q_LOGGING_CATEGORY(lcDownloads, "orvane.downloads")

namespace orvane {

using Level = Diagnostics::Level;

// m_store reads m_options.storePath, so it depends on m_options being declared, and therefore
// initialised, before m_store. A network manager made here has this as its parent; one passed in
// through the options is not parented here.
DownloadManager::DownloadManager(BackgroundDownloadSession *session, Options options, QObject *parent)
    : QObject(parent)
    , m_session(session)
    , m_options(std::move(options))
    , m_store(m_options.storePath)
    , m_usage(m_options.usage ? m_options.usage : &Usage::reporter())
    , m_network(m_options.network ? m_options.network : new QNetworkAccessManager(this))
{
    // The records are loaded before the session is connected, so any report that arrives later
    // already finds its record.
    m_records = m_store.load();

    connect(session, &BackgroundDownloadSession::willDownloadTo, this, &DownloadManager::onWillDownloadTo);
    connect(
        session, &BackgroundDownloadSession::didLoadTimeRanges, this, &DownloadManager::onDidLoadTimeRanges);
    connect(session, &BackgroundDownloadSession::didFinishDownloadingTo, this,
        &DownloadManager::onDidFinishDownloadingTo);
    connect(session, &BackgroundDownloadSession::didComplete, this, &DownloadManager::onDidComplete);

    // The returned coroutine is not awaited. adopt runs once the session's task list arrives, and
    // until then m_reconnected stays false.
    reconnectToInFlightTasks();
    // Runs on the records just loaded, before any task has been adopted.
    removeExpired();
}

DownloadManager::DownloadManager(BackgroundDownloadSession *session, QObject *parent)
    : DownloadManager(session, Options {}, parent)
{
}

DownloadManager::~DownloadManager()
{
    for (const auto &connection : std::as_const(m_progressObservations))
        disconnect(connection);
}

// Linear search that returns a copy of the first record with this id; later changes to m_records
// do not reach the copy.
std::optional<DownloadRecord> DownloadManager::record(const QString &rentalId) const
{
    for (const DownloadRecord &record : m_records) {
        if (record.rentalId == rentalId)
            return record;
    }
    return std::nullopt;
}

// Both the manager and the session may be destroyed while the task list is awaited. Only the
// manager is checked afterwards, because the session is not used again here.
QCoro::Task<> DownloadManager::reconnectToInFlightTasks()
{
    QPointer<DownloadManager> self(this);
    QPointer<BackgroundDownloadSession> session(m_session);
    const QList<DownloadTask *> tasks = co_await session->allTasks();
    if (!self)
        co_return;
    adopt(tasks);
}

// Receives the tasks a previous run left with the service and matches them to records by each
// task's description. Tasks with no description, and tasks that are not asset download tasks, are
// skipped.
void DownloadManager::adopt(const QList<DownloadTask *> &tasks)
{
    bool paused = false;
    for (DownloadTask *task : tasks) {
        const QString id = task ? task->taskDescription() : QString();
        if (!task || !task->isAssetDownloadTask() || id.isEmpty())
            continue;
        // A cancel queued before the list arrived is carried out here, unless a record for the id
        // exists again. In that case the task is adopted like any other.
        if (m_cancelledBeforeAdoption.contains(id) && !record(id)) {
            task->cancel();
            continue;
        }
        m_tasks.insert(id, task);
        // Only the last request counts, because the hash insert overwrites. For example, pause
        // followed by resume before the list arrived leaves false, so the task is resumed.
        if (const auto wanted = m_pausedBeforeAdoption.constFind(id);
            wanted != m_pausedBeforeAdoption.constEnd()) {
            if (*wanted)
                task->suspend();
            else
                task->resume();
        }
        // A paused download shows the fraction saved when it was paused; any other download
        // restarts at 0 until its task reports.
        if (const auto existing = record(id))
            m_progress.insert(id, existing->pausedProgress.value_or(0.0));
        observeProgress(task, id);
        // The service's state, also over a pause asked for before its list came.
        const bool suspended = task->state() == DownloadTask::State::Suspended;
        // `paused` records whether the set changed for any task, so pausedIdsChanged is emitted
        // once after the loop and not for each task.
        if (suspended ? !m_pausedIds.contains(id) : m_pausedIds.contains(id)) {
            if (suspended)
                m_pausedIds.insert(id);
            else
                m_pausedIds.remove(id);
            paused = true;
        }
    }

    bool changed = false;
    // A record still marked Downloading whose task did not come back has no task left to finish
    // it. It is reported as interrupted and marked Failed.
    for (DownloadRecord &record : m_records) {
        if (record.state != DownloadRecord::State::Downloading || m_tasks.contains(record.rentalId))
            continue;
        UsageProperties properties = screeningProperties(record);
        properties.insert(QStringLiteral("reason"), QStringLiteral("interrupted"));
        m_usage->track(Usage::Event::DownloadFailed, properties);
        record.state = DownloadRecord::State::Failed;
        changed = true;
    }
    if (changed) {
        save();
        Q_EMIT recordsChanged();
    }
    // Emitted even when nothing was adopted, because adopted tasks may have set progress entries
    // above.
    Q_EMIT progressChanged();
    if (paused)
        Q_EMIT pausedIdsChanged();
    // The queues are only needed until the list arrives. Once m_reconnected is true, pause, resume
    // and cancel for an id with no task no longer queue anything.
    m_cancelledBeforeAdoption.clear();
    m_pausedBeforeAdoption.clear();
    m_reconnected = true;
    Q_EMIT reconnected();

    // The service may now remove packages no record names. Not when the downloads file could not
    // be read: the records that name them may only be lost for the moment.
    if (!m_store.loadFailed()) {
        QStringList kept;
        for (const DownloadRecord &record : std::as_const(m_records)) {
            if (record.moviePath)
                kept << *record.moviePath;
        }
        // Every path a record names is kept, including the paths of failed records, whose packages
        // a retry may go on from.
        m_session->keepPackages(kept);
    }
}

// The parameters are taken by value because the coroutine frame must hold them across the co_await
// below.
QCoro::Task<> DownloadManager::start(QUrl asset, Playback playback, QString title, QString slug,
    std::optional<QDateTime> eventStart, std::optional<QDateTime> availableUntil,
    std::optional<QString> banner, std::optional<DownloadQuality> quality, std::optional<QString> userId,
    std::optional<QDateTime> notBefore)
{
    // A retry asks for the variant of the download it retries: another one would start afresh.
    if (const auto retried = m_retryQualities.take(playback.rentalId); !quality && retried.peakBitRate > 0)
        quality = retried;
    // 1–2. The configuration, with the chosen variant when there is one.
    DownloadConfiguration configuration;
    // The retried quality was already taken out of m_retryQualities above, even when the caller
    // named its own quality.
    configuration.assetURL = asset;
    configuration.title = title;
    // The peak bit rate is always passed when there is a quality; a height of 0 or less is left
    // unset.
    if (quality) {
        configuration.peakBitRate = quality->peakBitRate;
        if (quality->height > 0)
            configuration.height = quality->height;
    }
    // Waiting out an outage is no use once the film can no longer be watched.
    configuration.deadline = availableUntil;
    // Held by the service until the window opens; a time already past holds nothing.
    if (notBefore && *notBefore <= m_options.now())
        notBefore.reset();
    // Once a past time has been reset, the record also keeps no notBefore, and startedAt below
    // becomes now.
    configuration.notBefore = notBefore;

    // 3. The renditions; without them the download still includes what the service finds.
    QPointer<DownloadManager> self(this);
    // If inspection fails with any std::exception, this counts as no renditions: the download
    // still starts, without allMediaSelections.
    qsizetype selections = 0;
    try {
        const hls::AssetInfo info = co_await hls::inspectAsset(*m_network, asset);
        selections = info.mediaSelections.size();
    } catch (const std::exception &) {
        selections = 0;
    }
    // The manager may have been destroyed during the inspection; nothing after this line is safe
    // without it.
    if (!self)
        co_return;

    // 4. A second start for a download that has a record changes nothing.
    const QString id = playback.rentalId;
    // Checked after the inspection, against the records as they stand once it returns.
    if (record(id))
        co_return;

    // 5–6.
    configuration.allMediaSelections = selections > 0;
    // The same text goes into the breadcrumb and the DownloadStarted event.
    const QString qualityText = quality ? quality->label() : QStringLiteral("best");
    Diagnostics::breadcrumb(Level::Info, QStringLiteral("download"), QStringLiteral("start"),
        {{QStringLiteral("id"), id},
            {QStringLiteral("host"), asset.host().isEmpty() ? QStringLiteral("-") : asset.host()},
            {QStringLiteral("quality"), qualityText}, {QStringLiteral("selections"), qint64(selections)}});

    // 7. The task, going on in the package a failed run of it left, when it was retried.
    if (m_retryPackages.contains(id))
        configuration.resumeFrom = m_retryPackages.take(id);
    // If the service refuses, no record is made. A retry package taken just above is no longer in
    // m_retryPackages.
    DownloadTask *task = m_session->makeAssetDownloadTask(configuration, id);
    if (!task) {
        qCWarning(lcDownloads) << "the download service refused a new task";
        co_return;
    }

    // 8. The record.
    DownloadRecord created;
    created.rentalId = id;
    created.slug = slug;
    created.title = title;
    created.assetId = playback.drmAssetId;
    created.rentalEnd = availableUntil;
    created.eventStart = eventStart;
    created.userId = userId;
    created.banner = banner;
    created.state = DownloadRecord::State::Downloading;
    // The time taken counts from when it could start.
    created.startedAt = notBefore.value_or(m_options.now());
    created.notBefore = notBefore;
    if (quality) {
        created.peakBitRate = quality->peakBitRate;
        created.height = quality->height;
        created.estimatedBytes = quality->estimatedBytes;
    }
    // The record is saved before the task is watched or resumed, so the service's first reports
    // find it.
    m_records.append(created);
    m_progress.insert(id, 0.0);
    save();
    Q_EMIT recordsChanged();
    Q_EMIT progressChanged();

    // 9. The event.
    UsageProperties properties = screeningProperties(created);
    properties.insert(QStringLiteral("quality"), qualityText);
    if (quality && quality->estimatedBytes)
        properties.insert(QStringLiteral("estimated_bytes"), qint64(*quality->estimatedBytes));
    m_usage->track(Usage::Event::DownloadStarted, properties);

    // 10–12.
    m_tasks.insert(id, task);
    observeProgress(task, id);
    // A held download is resumed like any other; the holding is done by the service through
    // configuration.notBefore.
    task->resume();
    // A held download is not stuck before it may start.
    const auto held = notBefore
        ? std::chrono::milliseconds(std::max<qint64>(0, m_options.now().msecsTo(*notBefore)))
        : std::chrono::milliseconds(0);
    // For example, if notBefore is 30 minutes away and stallDelay is 120 s, the check fires after
    // 1,920,000 ms. A notBefore in the past gives a negative msecsTo, which is clamped to 0.
    watchForStall(id, task, held + m_options.stallDelay);
}

// Before adoption, an id with no task has its pause queued; after adoption it is only marked.
void DownloadManager::pause(const QString &rentalId)
{
    // Marked first: the task's own report of the change then finds it done.
    m_pausedIds.insert(rentalId);
    if (DownloadTask *task = m_tasks.value(rentalId))
        task->suspend();
    else if (!m_reconnected)
        m_pausedBeforeAdoption.insert(rentalId, true);
    Q_EMIT pausedIdsChanged();
    // The last known fraction is saved in the record, where adopt reads it back after a restart.
    // An id with no progress entry saves nullopt, and update does nothing for an id without a
    // record.
    const auto known = m_progress.constFind(rentalId);
    const std::optional<double> progress
        = known == m_progress.constEnd() ? std::nullopt : std::optional(*known);
    update(rentalId, [&](DownloadRecord &record) { record.pausedProgress = progress; });
}

// Mirrors pause. Clearing pausedProgress lets the live fraction show again.
void DownloadManager::resume(const QString &rentalId)
{
    m_pausedIds.remove(rentalId);
    if (DownloadTask *task = m_tasks.value(rentalId))
        task->resume();
    else if (!m_reconnected)
        m_pausedBeforeAdoption.insert(rentalId, false);
    Q_EMIT pausedIdsChanged();
    update(rentalId, [](DownloadRecord &record) { record.pausedProgress = std::nullopt; });
}

// The percentage is truncated: a fraction of 0.987 reports 98. The event is only sent when a
// record exists.
void DownloadManager::cancel(const QString &rentalId)
{
    const auto existing = record(rentalId);
    if (existing) {
        UsageProperties properties = screeningProperties(*existing);
        properties.insert(
            QStringLiteral("percent_downloaded"), qint64(std::trunc(m_progress.value(rentalId, 0.0) * 100)));
        m_usage->track(Usage::Event::DownloadCancelled, properties);
    }
    // The service stops the task's work before it removes the package: files removed here
    // under its running transfers would come back, in part. Only a service that is gone leaves
    // the removal to us.
    DownloadTask *task = m_tasks.take(rentalId);
    // Before adoption, an id with no task is queued; adopt then cancels its task unless a record
    // exists by then.
    if (task)
        task->cancel();
    else if (!m_reconnected)
        m_cancelledBeforeAdoption.insert(rentalId);
    // Stops the task's reports and drops any waiting entry, so nothing from the cancelled task
    // reaches this id again.
    stopObserving(rentalId);
    if (m_pausedIds.remove(rentalId))
        Q_EMIT pausedIdsChanged();
    if (existing && !(task && m_session->cancelsInService()))
        removeFiles(*existing);
    // Retry state is dropped so that a later start for this id begins afresh.
    m_retryPackages.remove(rentalId);
    m_retryQualities.remove(rentalId);
    removeRecords(rentalId);
}

// Removes the package, the retry state and the record. A live task is not cancelled here.
void DownloadManager::deleteDownload(const DownloadRecord &record)
{
    removeFiles(record);
    m_retryPackages.remove(record.rentalId);
    m_retryQualities.remove(record.rentalId);
    removeRecords(record.rentalId);
}

// Two cases. A record that is not Failed, or has no package, is deleted entirely. A Failed record
// with a package keeps its files and their path for the next start.
void DownloadManager::retry(const DownloadRecord &record)
{
    const auto keepQuality = [&] {
        if (record.peakBitRate)
            m_retryQualities.insert(record.rentalId,
                DownloadQuality {record.height.value_or(0), *record.peakBitRate, std::nullopt});
    };
    if (record.state != DownloadRecord::State::Failed || !record.moviePath) {
        // keepQuality must run after deleteDownload, which clears m_retryQualities for this id.
        deleteDownload(record);
        return keepQuality();
    }
    // removeRecords, not deleteDownload, so the files stay and the retry maps are not cleared.
    keepQuality();
    m_retryPackages.insert(record.rentalId, *record.moviePath);
    removeRecords(record.rentalId);
}

// Folders are compared by canonical path, so different spellings of the same folder match. A
// folder that does not exist gives an empty path and marks nothing.
void DownloadManager::markDamaged(const QString &packageFolder, const QStringList &files)
{
    const QString target = QFileInfo(packageFolder).canonicalFilePath();
    if (target.isEmpty())
        return;
    // Only Downloaded records are marked, and only the first one whose package matches.
    for (const DownloadRecord &record : std::as_const(m_records)) {
        if (record.state != DownloadRecord::State::Downloaded || !record.moviePath
            || QFileInfo(*record.moviePath).canonicalFilePath() != target)
            continue;
        // An empty list stands for every file, so it covers whatever else is found.
        QStringList damaged;
        // Lists are merged only when neither side means "every file". For example, a record
        // holding {a} given {b, a} becomes {a, b}; a record already holding an empty list keeps
        // it.
        if (!files.isEmpty() && !(record.damagedFiles && record.damagedFiles->isEmpty())) {
            damaged = record.damagedFiles.value_or(QStringList()) + files;
            damaged.removeDuplicates();
        }
        // A record never marked has nullopt, which differs from any list, so its first mark is
        // always saved, even an empty one. An unchanged list writes nothing.
        if (record.damagedFiles == damaged)
            return;
        const QString id = record.rentalId;
        Diagnostics::captureMessage(QStringLiteral("Download damaged"), Level::Warning,
            {{QStringLiteral("download"),
                {{QStringLiteral("id"), id}, {QStringLiteral("files"), qint64(damaged.size())}}}});
        update(id, [&](DownloadRecord &r) { r.damagedFiles = damaged; });
        return;
    }
}

// Does nothing unless the record is Downloaded, damaged, has a package and has no live task for
// its id.
void DownloadManager::repair(const QString &rentalId)
{
    const auto existing = record(rentalId);
    if (!existing || existing->state != DownloadRecord::State::Downloaded || !existing->isDamaged()
        || !existing->moviePath || m_tasks.value(rentalId))
        return;
    // The package knows where it came from; the record does not.
    const std::optional<downloads::PackageManifest> manifest = downloads::loadManifest(*existing->moviePath);
    // Without a usable source address there is nothing to fetch again, so the record becomes
    // Failed. A retry can then go on from its package.
    if (!manifest || !manifest->source.isValid()) {
        Diagnostics::captureMessage(QStringLiteral("Damaged download without a manifest"));
        trackFailure(rentalId, QStringLiteral("repair_without_manifest"));
        update(rentalId, [](DownloadRecord &r) { r.state = DownloadRecord::State::Failed; });
        Q_EMIT downloadFailed(rentalId, QStringLiteral("The damaged film cannot be repaired"));
        return;
    }
    DownloadConfiguration configuration;
    configuration.assetURL = manifest->source;
    configuration.title = existing->title;
    configuration.deadline = existing->rentalEnd;
    configuration.repair = DownloadConfiguration::Repair {*existing->moviePath, *existing->damagedFiles};
    DownloadTask *task = m_session->makeAssetDownloadTask(configuration, rentalId);
    if (!task) {
        qCWarning(lcDownloads) << "the download service refused a repair";
        return;
    }
    Diagnostics::breadcrumb(Level::Info, QStringLiteral("download"), QStringLiteral("repair"),
        {{QStringLiteral("id"), rentalId},
            {QStringLiteral("files"), qint64(existing->damagedFiles->size())}});
    // damagedFiles is kept while the repair runs. onDidComplete uses it to tell a finished repair
    // from a new download. No stall watch is set for a repair.
    m_progress.insert(rentalId, 0.0);
    update(rentalId, [](DownloadRecord &r) {
        r.state = DownloadRecord::State::Downloading;
        r.pausedProgress.reset();
    });
    Q_EMIT progressChanged();
    m_tasks.insert(rentalId, task);
    observeProgress(task, rentalId);
    task->resume();
}

// Removes every record with this id, not just the first, along with its progress. The list is
// written and both signals are emitted.
void DownloadManager::removeRecords(const QString &rentalId)
{
    m_records.removeIf([&](const DownloadRecord &record) { return record.rentalId == rentalId; });
    m_progress.remove(rentalId);
    save();
    Q_EMIT recordsChanged();
    Q_EMIT progressChanged();
}

// Only Downloaded, non-demo records that have an end time are removed, once it is more than 43200
// seconds past. For example, a rental ending at 10:00 is kept at 21:59 and removed at 22:01.
void DownloadManager::removeExpired()
{
    const QDateTime cutoff = m_options.now().addSecs(-expiryGraceSeconds);
    // Iterates over a copy because deleteDownload removes from m_records during the loop.
    const QList<DownloadRecord> snapshot = m_records;
    for (const DownloadRecord &record : snapshot) {
        if (record.state == DownloadRecord::State::Downloaded && !record.isDemo() && record.rentalEnd
            && *record.rentalEnd < cutoff)
            deleteDownload(record);
    }
}

void DownloadManager::removeFiles(const DownloadRecord &record)
{
    if (!record.moviePath)
        return;
    const QFileInfo info(*record.moviePath);
    // A dangling symlink reports that it does not exist, yet it still counts as a symlink and is
    // removed.
    if (!info.exists() && !info.isSymLink())
        return;
    // The file is ours to edit by hand; only what lies inside the service's folder is removed.
    const QString root = QFileInfo(m_session->packageFolder()).canonicalFilePath();
    // For a symlink, the link's own location is checked, not its target, and QFile::remove below
    // removes only the link.
    const QString target = info.isSymLink()
        ? QFileInfo(info.absolutePath()).canonicalFilePath() + u'/' + info.fileName()
        : info.canonicalFilePath();
    // The appended slash keeps a sibling folder that shares the prefix, such as root + "2", from
    // passing the check.
    if (root.isEmpty() || !target.startsWith(root + u'/')) {
        qCWarning(lcDownloads) << "not removing a package outside the download folder";
        return;
    }
    if (info.isDir() && !info.isSymLink())
        QDir(info.absoluteFilePath()).removeRecursively();
    else
        QFile::remove(info.absoluteFilePath());
}

// Earlier connections for the id are dropped first, so a task adopted or restarted twice reports
// once.
void DownloadManager::observeProgress(DownloadTask *task, const QString &rentalId)
{
    stopObserving(rentalId);
    m_progressObservations.insert(rentalId,
        connect(task, &DownloadTask::fractionCompletedChanged, this,
            [this, rentalId](double fraction) { setProgress(fraction, rentalId); }));
    m_waitingObservations.insert(rentalId,
        connect(task, &DownloadTask::waitingChanged, this,
            [this, rentalId, task] { setWaiting(rentalId, task); }));
    m_stateObservations.insert(rentalId,
        connect(task, &DownloadTask::stateChanged, this,
            [this, rentalId, task] { followState(rentalId, task); }));
    // Takes the task's current waiting state at once rather than waiting for its first change.
    setWaiting(rentalId, task);
}

// A null task gives a default DownloadWaiting and removes the entry. waitingChanged is emitted
// only when the stored entry actually changes.
void DownloadManager::setWaiting(const QString &rentalId, DownloadTask *task)
{
    const DownloadWaiting waiting = task ? task->waiting() : DownloadWaiting {};
    if (waiting.isWaiting() ? m_waiting.value(rentalId) == waiting : !m_waiting.contains(rentalId))
        return;
    if (waiting.isWaiting())
        m_waiting.insert(rentalId, waiting);
    else
        m_waiting.remove(rentalId);
    Q_EMIT waitingChanged();
}

// Reports from a task that was replaced or removed are ignored. Only real changes to the paused
// state are saved and emitted.
void DownloadManager::followState(const QString &rentalId, DownloadTask *task)
{
    if (m_tasks.value(rentalId) != task)
        return;
    const DownloadTask::State state = task->state();
    if (state == DownloadTask::State::Suspended && !m_pausedIds.contains(rentalId)) {
        m_pausedIds.insert(rentalId);
        const auto known = m_progress.constFind(rentalId);
        const std::optional<double> progress
            = known == m_progress.constEnd() ? std::nullopt : std::optional(*known);
        update(rentalId, [&](DownloadRecord &record) { record.pausedProgress = progress; });
        Q_EMIT pausedIdsChanged();
    } else if (state == DownloadTask::State::Running && m_pausedIds.remove(rentalId)) {
        update(rentalId, [](DownloadRecord &record) { record.pausedProgress = std::nullopt; });
        Q_EMIT pausedIdsChanged();
    }
}

// For example, a task expecting 500 MB that has received 200 MB adds 300 MB. Before the task knows
// its size, the record's estimate is used, or 0 when there is none. A negative remainder is
// clamped to 0.
qint64 DownloadManager::bytesStillToCome() const
{
    qint64 total = 0;
    for (const DownloadRecord &record : m_records) {
        if (record.state != DownloadRecord::State::Downloading)
            continue;
        const DownloadTask *task = m_tasks.value(record.rentalId);
        const qint64 received = task ? task->countOfBytesReceived() : 0;
        const qint64 expected = task && task->countOfBytesExpectedToReceive() > 0
            ? task->countOfBytesExpectedToReceive()
            : record.estimatedBytes.value_or(0);
        total += std::max<qint64>(0, expected - received);
    }
    return total;
}

// An id with no entry uses a default DownloadWaiting.
QString DownloadManager::waitingLine(const QString &rentalId, const QDateTime &now) const
{
    return orvane::waitingLine(m_waiting.value(rentalId), now);
}

// take returns a default Connection for an absent id, which tests false, so absent ids are
// skipped.
void DownloadManager::stopObserving(const QString &rentalId)
{
    if (const auto connection = m_progressObservations.take(rentalId))
        disconnect(connection);
    if (const auto connection = m_waitingObservations.take(rentalId))
        disconnect(connection);
    if (const auto connection = m_stateObservations.take(rentalId))
        disconnect(connection);
    setWaiting(rentalId, nullptr);
}

// Only ids with a live task are accepted. `!(value > 0)` also rejects NaN. Progress never goes
// down: with 0.6 stored, a report of 0.4 keeps 0.6 and emits nothing. Values above 1 are capped at
// 1.
void DownloadManager::setProgress(double value, const QString &rentalId)
{
    if (!m_tasks.value(rentalId) || !(value > 0))
        return;
    const auto old = m_progress.constFind(rentalId);
    if (old == m_progress.constEnd() || *old == 0.0) {
        Diagnostics::breadcrumb(Level::Info, QStringLiteral("download"), QStringLiteral("first data"),
            {{QStringLiteral("id"), rentalId}});
    }
    const double capped = std::min(value, 1.0);
    const double next = old == m_progress.constEnd() ? capped : std::max(*old, capped);
    if (old != m_progress.constEnd() && *old == next)
        return;
    m_progress.insert(rentalId, next);
    Q_EMIT progressChanged();
}

// A timer's delay is an int of milliseconds, at most about 24.8 days, so a longer hold gets no
// stall check.
void DownloadManager::watchForStall(
    const QString &rentalId, DownloadTask *task, std::chrono::milliseconds delay)
{
    // Beyond what a timer can count: a download held for weeks; the app is not open that long.
    if (delay.count() > std::numeric_limits<int>::max())
        return;
    auto elapsed = std::make_shared<QElapsedTimer>();
    elapsed->start();
    // With this as the timer's context, the check does not run after the manager is gone. The
    // QPointer becomes null if the task is destroyed. A report is sent only when the task is still
    // current, not paused, and still at zero progress.
    QTimer::singleShot(delay, this, [this, rentalId, watched = QPointer<DownloadTask>(task), elapsed] {
        if (!watched || m_tasks.value(rentalId) != watched || m_pausedIds.contains(rentalId))
            return;
        const auto known = m_progress.constFind(rentalId);
        if (known != m_progress.constEnd() && *known != 0.0)
            return;
        const auto error = watched->error();
        const auto existing = record(rentalId);
        Diagnostics::captureMessage(QStringLiteral("Download stuck at 0%"), Level::Warning,
            {{QStringLiteral("download"),
                {{QStringLiteral("id"), rentalId},
                    {QStringLiteral("seconds"), qint64(elapsed->elapsed() / 1000)},
                    {QStringLiteral("taskState"), int(watched->state())},
                    {QStringLiteral("bytesReceived"), watched->countOfBytesReceived()},
                    {QStringLiteral("bytesExpected"), watched->countOfBytesExpectedToReceive()},
                    {QStringLiteral("taskError"), error ? error->fullDescription() : QStringLiteral("none")},
                    {QStringLiteral("location"),
                        existing && existing->moviePath ? QStringLiteral("known")
                                                        : QStringLiteral("unknown")}}}});
    });
}

// Changes only the first record with the id, then writes the list and emits once. It returns false
// and writes nothing when there is no such record.
bool DownloadManager::update(const QString &rentalId, const std::function<void(DownloadRecord &)> &change)
{
    for (DownloadRecord &record : m_records) {
        if (record.rentalId != rentalId)
            continue;
        change(record);
        save();
        Q_EMIT recordsChanged();
        return true;
    }
    return false;
}

// The whole list is written. A failure is only logged, and the records in memory stay as they are.
void DownloadManager::save()
{
    if (!m_store.save(m_records))
        qCWarning(lcDownloads) << "could not write the downloads file";
}

UsageProperties DownloadManager::screeningProperties(const DownloadRecord &record) const
{
    return Usage::screening(record.rentalId, record.title, record.screeningStart(), m_options.now());
}

// Sends nothing when the id has no record.
void DownloadManager::trackFailure(const QString &rentalId, const QString &reason)
{
    const auto existing = record(rentalId);
    if (!existing)
        return;
    UsageProperties properties = screeningProperties(*existing);
    properties.insert(QStringLiteral("reason"), reason);
    m_usage->track(Usage::Event::DownloadFailed, properties);
}

// A task is current only when its description names an id whose live task is this very task.
bool DownloadManager::isCurrent(DownloadTask *task) const
{
    const QString id = task ? task->taskDescription() : QString();
    return !id.isEmpty() && m_tasks.value(id) == task;
}

// A repeated report of the same path writes nothing.
void DownloadManager::onWillDownloadTo(DownloadTask *task, const QString &path)
{
    if (!isCurrent(task))
        return;
    const QString id = task->taskDescription();
    const auto existing = record(id);
    if (existing && existing->moviePath == path)
        return; // told again after a reconnection
    Diagnostics::breadcrumb(Level::Info, QStringLiteral("download"), QStringLiteral("location known"),
        {{QStringLiteral("id"), id}});
    update(id, [&](DownloadRecord &record) { record.moviePath = path; });
}

// For example, 1800 s loaded of 3600 s expected gives 0.5. An unknown length of 0 is ignored.
void DownloadManager::onDidLoadTimeRanges(DownloadTask *task, double loadedSeconds, double expectedSeconds)
{
    if (!isCurrent(task))
        return;
    if (expectedSeconds > 0)
        setProgress(loadedSeconds / expectedSeconds, task->taskDescription());
}

// Used only when onWillDownloadTo gave no location; an earlier path is never replaced.
void DownloadManager::onDidFinishDownloadingTo(DownloadTask *task, const QString &path)
{
    if (!isCurrent(task))
        return;
    const QString id = task->taskDescription();
    const auto existing = record(id);
    if (existing && existing->moviePath)
        return;
    Diagnostics::breadcrumb(Level::Info, QStringLiteral("download"),
        QStringLiteral("location from didFinishDownloadingTo"), {{QStringLiteral("id"), id}});
    update(id, [&](DownloadRecord &record) { record.moviePath = path; });
}

// Unlike the other handlers, this one also accepts a task whose id has no entry in m_tasks.
void DownloadManager::onDidComplete(DownloadTask *task, const std::optional<DownloadTaskError> &error)
{
    // 1–3. Nothing to say for a task without an id, a replaced task, or a cancellation.
    const QString id = task ? task->taskDescription() : QString();
    if (id.isEmpty())
        return;
    if (m_tasks.contains(id) && m_tasks.value(id) != task)
        return;
    if (error && error->isCancellation())
        return;

    // 4–5.
    Diagnostics::breadcrumb(Level::Info, QStringLiteral("download"), QStringLiteral("finished"),
        {{QStringLiteral("id"), id},
            {QStringLiteral("error"), error ? error->fullDescription() : QStringLiteral("none")}});
    // The task is dropped before the outcome is handled, so a later start or repair for the id can
    // begin.
    m_tasks.remove(id);
    stopObserving(id);
    if (m_pausedIds.remove(id))
        Q_EMIT pausedIdsChanged();

    // 6.
    if (!record(id)) {
        Diagnostics::captureMessage(QStringLiteral("Download finished without a record"));
        return;
    }

    // 7. Ended with an error.
    if (error) {
        // The failure reason is the error's domain and code joined by a space.
        Diagnostics::captureError(error->domain, error->fullDescription());
        trackFailure(id, error->domain + u' ' + QString::number(error->code));
        update(id, [](DownloadRecord &record) { record.state = DownloadRecord::State::Failed; });
        Q_EMIT downloadFailed(
            id, error->description.isEmpty() ? error->fullDescription() : error->description);
        return;
    }

    // 8. A package the service finished without telling where.
    if (!record(id)->moviePath && task->isAssetDownloadTask()) {
        // The service is asked for the package by the task's asset address.
        if (const auto found = m_session->findPackage(task->assetURL())) {
            Diagnostics::captureMessage(QStringLiteral("Download location found on disk"), Level::Info);
            update(id, [&](DownloadRecord &record) { record.moviePath = *found; });
        }
    }

    // 9. Complete.
    const DownloadRecord finished = *record(id);
    if (finished.moviePath) {
        // Set directly because setProgress would refuse: the task is no longer in m_tasks.
        m_progress.insert(id, 1.0);
        Q_EMIT progressChanged();
        update(id, [](DownloadRecord &record) {
            record.state = DownloadRecord::State::Downloaded;
            record.damagedFiles.reset();
        });
        // A repair is no new download: the film was downloaded once, and reported so.
        if (finished.isDamaged()) {
            Diagnostics::breadcrumb(Level::Info, QStringLiteral("download"), QStringLiteral("repaired"),
                {{QStringLiteral("id"), id}});
            Q_EMIT downloadCompleted(id);
            return;
        }
        UsageProperties properties = screeningProperties(finished);
        if (finished.startedAt) {
            // Counted from startedAt, which is notBefore for a held download.
            const double seconds = double(finished.startedAt->msecsTo(m_options.now())) / 1000.0;
            properties.insert(QStringLiteral("minutes_taken"), Usage::tenths(seconds, 60));
        }
        m_usage->track(Usage::Event::DownloadCompleted, properties);
        Q_EMIT downloadCompleted(id);
        return;
    }

    // 10. Finished, but nowhere to be found.
    Diagnostics::captureMessage(QStringLiteral("Download finished without a location"));
    trackFailure(id, QStringLiteral("no_location"));
    update(id, [](DownloadRecord &record) { record.state = DownloadRecord::State::Failed; });
    Q_EMIT downloadFailed(id, QStringLiteral("The downloaded film could not be found on this computer"));
}

} // namespace orvane
