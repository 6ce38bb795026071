#pragma once

// Types of the libraries below that QML reads but never makes or names: the service client
// (ContentView.api) and the download manager (handed from the application object to ContentView).
// Declared here so that the QML compiler and qmllint know their properties; the libraries
// themselves stay free of Qt Qml.

#include "DownloadManager.h"
#include "OrvaneAPI.h"

#include <QtQml/qqmlregistration.h>

namespace orvane {

struct OrvaneAPIForeign
{
    Q_GADGET
    QML_FOREIGN(orvane::OrvaneAPI)
    QML_ANONYMOUS
};

struct DownloadManagerForeign
{
    Q_GADGET
    QML_FOREIGN(orvane::DownloadManager)
    QML_ANONYMOUS
};

} // namespace orvane
