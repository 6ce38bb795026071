#pragma once

#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace orvane {

class Updater;

// The "Refresh Screenings" command: enabled exactly while the screenings list publishes its
// refresh action. The publisher passes itself as the owner, so the action disappears with it.
class ScreeningsCommands : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the application")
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

// The "Check for Updates…" item's model: mirrors whether the updater can start a check now.
class CheckForUpdatesModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the application")
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
public:
    explicit CheckForUpdatesModel(Updater *updater, QObject *parent = nullptr);

    bool canCheckForUpdates() const { return m_canCheckForUpdates; }
    Q_INVOKABLE void checkForUpdates();

Q_SIGNALS:
    void canCheckForUpdatesChanged();

private:
    void assign(bool canCheck);

    QPointer<Updater> m_updater;
    bool m_canCheckForUpdates = false;
};

} // namespace orvane
