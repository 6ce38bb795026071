/*
 * Reads, writes and deletes one secret through QtKeychain jobs that are awaited as QCoro tasks.
 * Each job passes through run, which sets the fixed account key and adds it to one process-wide
 * JobQueue; that queue starts one job at a time and starts the next when the current one finishes.
 * isBusy and finishPending watch the same queue, so shutdown can wait for queued writes and
 * deletes.
 */
#include "Keychain.h"

#include <QCoroSignal>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>
#include <qt6keychain/keychain.h>

#include <deque>

Q_LOGGING_CATEGORY(lcKeychain, "orvane.platform.keychain")

namespace orvane {

namespace {

// The Secret Service gives no order between concurrent requests; this queue does.
class JobQueue
{
public:
    void enqueue(QKeychain::Job *job)
    {
        m_jobs.push_back(job);
        // Only the front job is ever running, so its finished signal always means the front is
        // done; popping it and then starting the next keeps first-in first-out order.
        QObject::connect(job, &QKeychain::Job::finished, job, [this] {
            m_jobs.pop_front();
            startHead();
        });
        // Only a job entering an empty queue starts here; later jobs are started by the finished
        // handler.
        if (m_jobs.size() == 1)
            startHead();
    }

    bool isEmpty() const { return m_jobs.empty(); }

private:
    void startHead()
    {
        if (!m_jobs.empty())
            m_jobs.front()->start();
    }

    std::deque<QKeychain::Job *> m_jobs;
};

JobQueue &queue()
{
    // Function-local static, created on first use and shared by every Keychain.
    static JobQueue jobs;
    return jobs;
}

// Runs the job in its turn and waits for it. The job is deleted once the caller resumes.
QCoro::Task<QKeychain::Error> run(QKeychain::Job *job)
{
    // With auto-delete off and deletion deferred through deleteLater, the caller can still read
    // error, errorString and binaryData after the co_await.
    job->setAutoDelete(false);
    job->setKey(QLatin1String(Keychain::account));
    queue().enqueue(job);
    co_await qCoro(job, &QKeychain::Job::finished);
    job->deleteLater();
    co_return job->error();
}

} // namespace

Keychain::Keychain(QString service)
    : m_service(std::move(service))
{
}

QString Keychain::serviceFor(const QString &bundleIdentifier)
{
    const QString identifier
        = bundleIdentifier.isEmpty() ? QStringLiteral("com.orvane.mac") : bundleIdentifier;
    return identifier + QStringLiteral(".session");
}

bool Keychain::isBusy()
{
    return !queue().isEmpty();
}

bool Keychain::finishPending(std::chrono::milliseconds timeout)
{
    const QDeadlineTimer deadline(timeout);
    QEventLoop loop;
    QTimer check;
    // Polls every 10 ms and quits once the queue drains or the deadline passes.
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (!isBusy() || deadline.hasExpired())
            loop.quit();
    });
    check.start(10);
    // With nothing queued the loop is skipped, so an idle call returns true at once.
    if (isBusy())
        loop.exec();
    if (isBusy())
        qCWarning(lcKeychain) << "The credential store did not finish in time; a change may be lost.";
    return !isBusy();
}

QCoro::Task<std::optional<QByteArray>> Keychain::load() const
{
    auto *job = new QKeychain::ReadPasswordJob(m_service);
    const QKeychain::Error error = co_await run(job);
    // A missing entry is an ordinary empty result and is not logged.
    if (error == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (error != QKeychain::NoError) {
        qCWarning(lcKeychain) << "Could not read the saved session:" << job->errorString();
        co_return std::nullopt;
    }
    const QByteArray data = job->binaryData();
    // An empty stored value is treated the same as no item.
    if (data.isEmpty())
        co_return std::nullopt;
    co_return data;
}

QCoro::Task<bool> Keychain::save(QByteArray data) const
{
    auto *job = new QKeychain::WritePasswordJob(m_service);
    job->setBinaryData(data);
    const QKeychain::Error error = co_await run(job);
    if (error != QKeychain::NoError)
        qCWarning(lcKeychain) << "Could not save the session; it lasts until the app quits:"
                              << job->errorString();
    co_return error == QKeychain::NoError;
}

QCoro::Task<bool> Keychain::clear() const
{
    auto *job = new QKeychain::DeletePasswordJob(m_service);
    const QKeychain::Error error = co_await run(job);
    if (error != QKeychain::NoError && error != QKeychain::EntryNotFound) {
        qCWarning(lcKeychain) << "Could not delete the saved session:" << job->errorString();
        co_return false;
    }
    co_return true;
}

} // namespace orvane
