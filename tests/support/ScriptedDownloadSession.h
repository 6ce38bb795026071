#pragma once

#include "BackgroundDownloadSession.h"

#include <QCoro/QCoroSignal>
#include <QDir>

// A session whose reports the test writes, for the orders of events the real service produces
// only by chance (late reports of replaced tasks, a location reported twice, a stall).
class ScriptedTask : public orvane::DownloadTask
{
    Q_OBJECT
public:
    ScriptedTask(QString description, QUrl asset, QObject *parent)
        : DownloadTask(parent)
        , m_description(std::move(description))
        , m_asset(std::move(asset))
    {
    }

    QString taskDescription() const override { return m_description; }
    QUrl assetURL() const override { return m_asset; }
    State state() const override { return m_state; }
    qint64 countOfBytesReceived() const override { return m_received; }
    qint64 countOfBytesExpectedToReceive() const override { return m_expected; }
    std::optional<orvane::DownloadTaskError> error() const override { return m_error; }
    double fractionCompleted() const override { return m_fraction; }
    // Unlike setState, the control calls change the state without emitting stateChanged; they only
    // record the call in the counters.
    void resume() override
    {
        m_state = State::Running;
        ++resumes;
    }
    void suspend() override
    {
        m_state = State::Suspended;
        ++suspends;
    }
    void cancel() override
    {
        m_state = State::Canceling;
        ++cancels;
    }

    // Emits on every call, even with an unchanged value, so a test can replay the same fraction.
    void setFraction(double fraction)
    {
        m_fraction = fraction;
        Q_EMIT fractionCompletedChanged(fraction);
    }
    void setState(State state)
    {
        // std::exchange returns the old state, so stateChanged is emitted only on a real change;
        // setting Running twice emits once.
        if (std::exchange(m_state, state) != state)
            Q_EMIT stateChanged();
    }

    int resumes = 0;
    int suspends = 0;
    int cancels = 0;
    orvane::DownloadConfiguration configuration;
    qint64 m_received = 0;
    qint64 m_expected = 0;
    std::optional<orvane::DownloadTaskError> m_error;

private:
    QString m_description;
    QUrl m_asset;
    State m_state = State::Suspended;
    double m_fraction = 0;
};

class ScriptedDownloadSession : public orvane::BackgroundDownloadSession
{
    Q_OBJECT
public:
    explicit ScriptedDownloadSession(QString packageFolder)
        : m_packageFolder(std::move(packageFolder))
    {
        // Created up front so code under test can place packages in the folder without making it
        // first.
        QDir().mkpath(m_packageFolder);
    }

    QCoro::Task<QList<orvane::DownloadTask *>> allTasks() override
    {
        // A service that answers late: the list comes with listReleased().
        if (deferList)
            co_await qCoro(this, &ScriptedDownloadSession::listReleased);
        // The list is built after any deferred wait, so tasks added to or removed from `surviving`
        // before listReleased are reflected in the answer.
        QList<orvane::DownloadTask *> tasks;
        for (ScriptedTask *task : surviving)
            tasks << task;
        co_return tasks;
    }
    orvane::DownloadTask *makeAssetDownloadTask(
        const orvane::DownloadConfiguration &configuration, const QString &description) override
    {
        // Parented to the session, so the session's lifetime bounds every created task; `created`
        // keeps them in creation order.
        auto *task = new ScriptedTask(description, configuration.assetURL, this);
        task->configuration = configuration;
        created << task;
        return task;
    }
    std::optional<QString> findPackage(const QUrl &source) const override
    {
        // A source missing from `packagesOnDisk` gives nullopt, whereas a stored empty string is
        // still returned as a found path.
        return packagesOnDisk.contains(source) ? std::optional(packagesOnDisk.value(source)) : std::nullopt;
    }
    QString packageFolder() const override { return m_packageFolder; }
    Q_SIGNAL void listReleased();
    bool cancelsInService() const override { return serviceCancels; }
    void keepPackages(const QStringList &paths) override { kept << paths; }

    QList<ScriptedTask *> surviving;
    bool deferList = false;
    bool serviceCancels = false;
    QList<QStringList> kept; // every keepPackages call
    QList<ScriptedTask *> created;
    QHash<QUrl, QString> packagesOnDisk;

private:
    QString m_packageFolder;
};
