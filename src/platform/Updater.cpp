#include "Updater.h"

namespace orvane {

Updater::Updater(QUrl feedURL, QString currentVersion, QObject *parent)
    : QObject(parent)
    , m_feedURL(std::move(feedURL))
    , m_currentVersion(std::move(currentVersion))
{
}

void Updater::start()
{
    m_started = true;
    // Without a feed there is nothing to check against.
    setCanCheck(m_feedURL.isValid() && !m_feedURL.isEmpty());
}

void Updater::checkForUpdates()
{
    if (!m_canCheck)
        return;
    // The feed reading and the result dialog arrive with the updater's own work.
}

void Updater::setCanCheck(bool canCheck)
{
    if (m_canCheck == canCheck)
        return;
    m_canCheck = canCheck;
    Q_EMIT canCheckForUpdatesChanged(canCheck);
}

} // namespace orvane
