import QtQuick
import QtQuick.Controls
import Orvane.App

// The application menu: the same in every window, so its commands and their keys (Ctrl+Q, Ctrl+R)
// work from whichever window is in front.
MenuBar {
    id: menuBar
    objectName: "appMenuBar"

    required property OrvaneApp app

    signal aboutRequested()

    Menu {
        title: menuBar.app.appName
        Action {
            text: qsTr("About %1").arg(menuBar.app.appName)
            onTriggered: menuBar.aboutRequested()
        }
        Action {
            objectName: "checkForUpdatesAction"
            text: "Check for Updates\u2026"
            enabled: menuBar.app.checkForUpdates.canCheckForUpdates
            // The result is shown in the main window.
            onTriggered: {
                menuBar.app.openWindow("screenings")
                menuBar.app.checkForUpdates.checkForUpdates()
            }
        }
        MenuSeparator {}
        Action {
            objectName: "quitAction"
            text: qsTr("Quit")
            // Qt 6.4 describes StandardKey to the tools nowhere; the engine knows it.
            // qmllint disable unqualified
            shortcut: StandardKey.Quit
            // qmllint enable unqualified
            onTriggered: menuBar.app.quit()
        }
    }
    Menu {
        title: qsTr("View")
        Action {
            objectName: "refreshScreeningsAction"
            text: "Refresh Screenings"
            shortcut: "Ctrl+R"
            enabled: menuBar.app.commands.canRefresh
            onTriggered: menuBar.app.commands.refresh()
        }
    }
}
