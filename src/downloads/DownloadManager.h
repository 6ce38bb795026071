#pragma once

#include <QObject>

namespace orvane {

// Keeps the record of every download and drives the background download service.
class DownloadManager : public QObject
{
    Q_OBJECT
public:
    explicit DownloadManager(QObject *parent = nullptr);
};

} // namespace orvane
