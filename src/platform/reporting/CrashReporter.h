#pragma once

#include "DiskQueue.h"
#include "Envelope.h"
#include "RetrySchedule.h"

#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include <chrono>
#include <exception>
#include <optional>

class QNetworkAccessManager;

namespace orvane {

// Severity of a breadcrumb or a captured event, as error-tracking servers name them.
enum class DiagnosticLevel { Debug, Info, Warning, Error, Fatal };
QString levelName(DiagnosticLevel level);

struct Breadcrumb
{
    QDateTime timestamp;
    DiagnosticLevel level = DiagnosticLevel::Info;
    QString category;
    QString message;
    QVariantMap data;
};

// Sends diagnostics to an error-tracking server: breadcrumbs (a bounded ring), captured
// messages and errors with the current user, and the report of a crash, written by a
// fatal-signal handler and sent at the next launch. Every event is queued on disk before it is
// sent, in the envelope format; anything that looks like a password or a token is scrubbed
// before it is kept. Thread-safe: diagnostics may come from any thread; sending happens on the
// reporter's own thread.
class CrashReporter : public QObject
{
    Q_OBJECT
public:
    using Level = DiagnosticLevel;
    // Named groups of extra facts sent with an event ("download": {...}).
    using Contexts = QMap<QString, QVariantMap>;
    using milliseconds = std::chrono::milliseconds;

    struct Options
    {
        QUrl dsn; // the project address; empty (or invalid) keeps reports on this machine
        QString environment; // "development" or "production"
        QString release;
        QString storageDir; // the queue and crash reports; empty: the data folder's "CrashReports"
        QString appName;
        int maxBreadcrumbs = 100;
        int maxQueuedReports = 30;
        milliseconds retryBase {5000};
        milliseconds retryCeiling {15 * 60 * 1000};
    };
    struct User
    {
        std::optional<QString> id;
        std::optional<QString> email;
        bool operator==(const User &) const = default;
    };

    explicit CrashReporter(Options options, QObject *parent = nullptr);
    ~CrashReporter() override;

    const Options &options() const { return m_options; }
    // Whether reports leave the machine: a valid project address was given.
    bool isSending() const { return m_dsn.has_value(); }

    // Turns the crash reports left by earlier runs into events, installs the fatal-signal handler
    // and starts sending what is queued.
    void start();

    // The reporter every subsystem reaches through Diagnostics; set by the composition root.
    static CrashReporter *current();
    static void setCurrent(CrashReporter *reporter);

    void setUser(const User &user);
    void clearUser();
    std::optional<User> user() const;

    void addBreadcrumb(
        Level level, const QString &category, const QString &message, const QVariantMap &data = {});
    QList<Breadcrumb> breadcrumbs() const;

    // Each returns the event id. A message without a level is sent at info level.
    QString captureMessage(
        const QString &message, std::optional<Level> level = std::nullopt, const Contexts &contexts = {});
    QString captureError(const QString &type, const QString &description, const Contexts &contexts = {});
    QString captureError(const std::exception &error, const Contexts &contexts = {});

    // Events waiting in the queue (their JSON), oldest first.
    QList<QJsonObject> pendingEvents() const;

    // Sends the next queued event now, unless one is on its way or a retry is being waited for.
    void sendPending();

    // Where the queue and the crash report of this process live.
    QString storageDir() const { return m_storageDir; }
    QString crashReportPath() const;

Q_SIGNALS:
    void eventQueued(const QString &eventId);
    void eventSent(const QString &eventId);
    void sendFailed(const QString &eventId, int httpStatus);

private:
    QJsonObject baseEvent(Level level) const; // with the lock held
    QString enqueue(QJsonObject event);
    void adoptCrashReports();
    void renderScope(); // with the lock held
    void sendNext();
    void finishSend(const QString &eventId, int status, bool transportFailed, milliseconds retryAfter);

    Options m_options;
    std::optional<Dsn> m_dsn;
    QString m_storageDir;
    mutable QMutex m_mutex; // guards what diagnostics from other threads touch
    std::optional<User> m_user;
    QList<Breadcrumb> m_breadcrumbs;
    DiskQueue m_queue;
    bool m_started = false;

    // Sending: the reporter's thread only.
    QNetworkAccessManager *m_network = nullptr;
    RetrySchedule m_retry;
    QTimer m_retryTimer;
    bool m_sending = false;
};

} // namespace orvane
