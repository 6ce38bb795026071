#include "DownloadManager.h"

namespace orvane {

DownloadManager::DownloadManager(QObject *parent)
    : QObject(parent)
{
}

} // namespace orvane
