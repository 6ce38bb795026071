#pragma once

#include "Appcast.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace orvane {

// What one update check found, with the words the dialog shows.
struct UpdateCheckResult
{
    enum class Outcome { UpToDate, UpdateAvailable, Failed };
    Outcome outcome = Outcome::Failed;
    bool userInitiated = false;
    std::optional<AppcastItem> item; // the newer release, when there is one
    QString error; // why the check failed (for the log, not the viewer)

    QString title(const QString &appName) const;
    QString message(const QString &appName, const QString &currentVersion) const;
};

// Tells the viewer about newer builds from an appcast feed: a check once a day and whenever the
// viewer asks. It downloads and runs nothing; a newer release is shown with its notes and a
// link to its download page.
class Updater : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
public:
    using milliseconds = std::chrono::milliseconds;

    struct Options
    {
        QUrl feedURL; // none: no checks at all
        QString currentVersion;
        QString currentBuild;
        QString appName;
        QString stateDir; // remembers when the last automatic check ran; empty: not remembered
        milliseconds checkInterval {24 * 60 * 60 * 1000};
        // The first automatic check of a run waits this long, so that it never slows the start.
        milliseconds firstCheckDelay {60 * 1000};
    };

    Updater(QUrl feedURL, QString currentVersion, QObject *parent = nullptr);
    explicit Updater(Options options, QObject *parent = nullptr);
    ~Updater() override;

    // Makes checks possible and schedules the automatic ones.
    void start();
    // False before start, without a feed and while a check runs.
    bool canCheckForUpdates() const { return m_canCheck; }
    // The viewer's own check: its result is always shown.
    Q_INVOKABLE void checkForUpdates();
    // The daily check: only a newer release is shown.
    void checkInBackground();

    QUrl feedURL() const { return m_options.feedURL; }
    const Options &options() const { return m_options; }
    const std::optional<UpdateCheckResult> &lastResult() const { return m_lastResult; }
    // When the next automatic check is due, if one is scheduled.
    std::optional<QDateTime> nextAutomaticCheck() const;

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool canCheck);
    // Every check's result; showResult tells whether the viewer should see it.
    void checkFinished(const orvane::UpdateCheckResult &result, bool showResult);

private:
    void setCanCheck(bool canCheck);
    void runCheck(bool userInitiated);
    void finishCheck(QNetworkReply *reply, bool userInitiated);
    void scheduleAutomaticCheck(milliseconds delay);
    std::optional<QDateTime> lastAutomaticCheck() const;
    void rememberAutomaticCheck(const QDateTime &when) const;

    Options m_options;
    bool m_started = false;
    bool m_canCheck = false;
    QNetworkAccessManager *m_network = nullptr;
    QPointer<QNetworkReply> m_reply;
    QTimer m_automaticTimer;
    QDateTime m_nextAutomaticCheck;
    std::optional<UpdateCheckResult> m_lastResult;
};

} // namespace orvane

Q_DECLARE_METATYPE(orvane::UpdateCheckResult)
