#pragma once

#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace orvane {

class Updater;
struct UpdateCheckResult;

// The "Refresh Screenings" command: enabled exactly while the screenings list publishes its
// refresh action. The publisher passes itself as the owner, so the action disappears with it.
class ScreeningsCommands : public QObject
{
    Q_OBJECT
    // QML reads it through the application object; it never names or makes one.
    QML_ANONYMOUS
    Q_PROPERTY(bool canRefresh READ canRefresh NOTIFY canRefreshChanged)
public:
    using Action = std::function<void()>;
    explicit ScreeningsCommands(QObject *parent = nullptr);

    bool canRefresh() const;
    void setRefreshScreenings(QObject *owner, Action action);
    // Withdraws the action only if owner is the one that published it.
    void clearRefreshScreenings(QObject *owner);

    // For a QML publisher: action is a function taking no arguments.
    Q_INVOKABLE void publishRefresh(QObject *owner, const QJSValue &action);
    Q_INVOKABLE void refresh();

Q_SIGNALS:
    void canRefreshChanged();

private:
    // Compared, never dereferenced: cleared when the owner is destroyed.
    QObject *m_owner = nullptr;
    QMetaObject::Connection m_ownerGone;
    Action m_action;
};

// The "Check for Updates…" item's model: mirrors whether the updater can start a check now, and
// holds the result the dialog shows (up to date, a newer version with its notes, or the check
// failed).
class CheckForUpdatesModel : public QObject
{
    Q_OBJECT
    // QML reads it through the application object; it never names or makes one.
    QML_ANONYMOUS
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
    Q_PROPERTY(bool resultShown READ resultShown NOTIFY resultChanged)
    Q_PROPERTY(QString resultTitle READ resultTitle NOTIFY resultChanged)
    Q_PROPERTY(QString resultMessage READ resultMessage NOTIFY resultChanged)
    Q_PROPERTY(QString releaseNotes READ releaseNotes NOTIFY resultChanged)
    Q_PROPERTY(QUrl downloadPage READ downloadPage NOTIFY resultChanged)
public:
    explicit CheckForUpdatesModel(Updater *updater, QObject *parent = nullptr);

    bool canCheckForUpdates() const { return m_canCheckForUpdates; }
    Q_INVOKABLE void checkForUpdates();

    bool resultShown() const { return m_resultShown; }
    QString resultTitle() const { return m_resultTitle; }
    QString resultMessage() const { return m_resultMessage; }
    QString releaseNotes() const { return m_releaseNotes; }
    QUrl downloadPage() const { return m_downloadPage; }
    // Opens the newer release's page in the browser; the app itself downloads nothing.
    Q_INVOKABLE void openDownloadPage();
    Q_INVOKABLE void dismissResult();

Q_SIGNALS:
    void canCheckForUpdatesChanged();
    void resultChanged();

private:
    void assign(bool canCheck);
    void show(const UpdateCheckResult &result, bool showResult);

    QPointer<Updater> m_updater;
    bool m_canCheckForUpdates = false;
    bool m_resultShown = false;
    QString m_resultTitle;
    QString m_resultMessage;
    QString m_releaseNotes;
    QUrl m_downloadPage;
};

} // namespace orvane
