/*
 * Holds two command models that QML reads through the application object. ScreeningsCommands keeps
 * one published refresh action, tied to its owner, whose destroyed signal withdraws it.
 * CheckForUpdatesModel copies the updater's ability to check when it is built, follows its change
 * signal afterwards, and keeps each shown check result until it is dismissed.
 */
#include "ScreeningsCommands.h"

#include "Updater.h"

#include <QDesktopServices>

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
    // The old owner's watcher goes first, so an owner that has been replaced cannot clear the new
    // action when it is destroyed later.
    QObject::disconnect(m_ownerGone);
    m_owner = owner;
    // With a null owner the action is dropped as well, so canRefresh stays false even if a
    // callable was passed.
    m_action = owner ? std::move(action) : Action {};
    if (owner)
        m_ownerGone
            = connect(owner, &QObject::destroyed, this, [this, owner] { clearRefreshScreenings(owner); });
    // Emits only on a real change: swapping one action for another while enabled signals nothing.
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
        // A non-callable action withdraws only this owner's entry; if another owner has published
        // since, nothing changes.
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
    // Without an updater the model stays unable to check and never shows a result.
    if (!updater)
        return;
    assign(updater->canCheckForUpdates());
    connect(updater, &Updater::canCheckForUpdatesChanged, this, &CheckForUpdatesModel::assign);
    connect(updater, &Updater::checkFinished, this, &CheckForUpdatesModel::show);
}

void CheckForUpdatesModel::checkForUpdates()
{
    if (m_updater && m_canCheckForUpdates)
        m_updater->checkForUpdates();
}

void CheckForUpdatesModel::show(const UpdateCheckResult &result, bool showResult)
{
    // A finished check that is not to be shown leaves the previous result and resultShown
    // untouched.
    if (!showResult || !m_updater)
        return;
    const Updater::Options &options = m_updater->options();
    const QString appName = options.appName.isEmpty() ? QStringLiteral("Orvane") : options.appName;
    m_resultTitle = result.title(appName);
    m_resultMessage = result.message(appName, options.currentVersion);
    m_releaseNotes = result.item ? result.item->notes : QString();
    m_downloadPage = result.item ? result.item->downloadPage() : QUrl();
    m_resultShown = true;
    Q_EMIT resultChanged();
}

void CheckForUpdatesModel::openDownloadPage()
{
    // An empty or invalid page opens nothing, but the result is dismissed either way.
    if (m_downloadPage.isValid() && !m_downloadPage.isEmpty())
        QDesktopServices::openUrl(m_downloadPage);
    dismissResult();
}

void CheckForUpdatesModel::dismissResult()
{
    if (!m_resultShown)
        return;
    m_resultShown = false;
    Q_EMIT resultChanged();
}

void CheckForUpdatesModel::assign(bool canCheck)
{
    if (m_canCheckForUpdates == canCheck)
        return;
    m_canCheckForUpdates = canCheck;
    Q_EMIT canCheckForUpdatesChanged();
}

} // namespace orvane
