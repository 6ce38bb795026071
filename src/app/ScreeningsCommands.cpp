#include "ScreeningsCommands.h"

#include "Updater.h"

namespace orvane {

ScreeningsCommands::ScreeningsCommands(QObject *parent)
    : QObject(parent)
{
}

bool ScreeningsCommands::canRefresh() const
{
    return m_owner && m_action;
}

void ScreeningsCommands::setRefreshScreenings(QObject *owner, Action action)
{
    const bool before = canRefresh();
    QObject::disconnect(m_ownerGone);
    m_owner = owner;
    m_action = owner ? std::move(action) : Action{};
    if (owner)
        m_ownerGone = connect(owner, &QObject::destroyed, this, [this, owner] { clearRefreshScreenings(owner); });
    if (before != canRefresh())
        Q_EMIT canRefreshChanged();
}

void ScreeningsCommands::clearRefreshScreenings(QObject *owner)
{
    if (owner == m_owner)
        setRefreshScreenings(nullptr, {});
}

void ScreeningsCommands::publishRefresh(QObject *owner, const QJSValue &action)
{
    if (!owner || !action.isCallable()) {
        clearRefreshScreenings(owner);
        return;
    }
    setRefreshScreenings(owner, [action]() mutable { action.call(); });
}

void ScreeningsCommands::refresh()
{
    if (canRefresh())
        m_action();
}

CheckForUpdatesModel::CheckForUpdatesModel(Updater *updater, QObject *parent)
    : QObject(parent)
    , m_updater(updater)
{
    if (!updater)
        return;
    assign(updater->canCheckForUpdates());
    connect(updater, &Updater::canCheckForUpdatesChanged, this, &CheckForUpdatesModel::assign);
}

void CheckForUpdatesModel::checkForUpdates()
{
    if (m_updater && m_canCheckForUpdates)
        m_updater->checkForUpdates();
}

void CheckForUpdatesModel::assign(bool canCheck)
{
    if (m_canCheckForUpdates == canCheck)
        return;
    m_canCheckForUpdates = canCheck;
    Q_EMIT canCheckForUpdatesChanged();
}

} // namespace orvane
