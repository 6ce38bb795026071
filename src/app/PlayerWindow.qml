import QtQuick
import QtQuick.Controls
import Orvane.App
import Orvane.Playback

// The player window: the film the player controller holds, with its watermark and controls.
// Its title is the film's, or the application's name while none is loaded.
ApplicationWindow {
    id: window

    required property OrvaneApp app

    title: view.windowTitle
    width: 960
    height: 540
    minimumWidth: view.minimumWidth
    minimumHeight: view.minimumHeight
    color: "black"
    palette.window: "black"
    palette.windowText: "#f2f0f7"
    palette.button: "#2b2734"
    palette.buttonText: "#f2f0f7"
    palette.highlight: "#7b4dff"
    palette.base: "#211e28"
    palette.text: "#f2f0f7"

    // The application's menu here too; in full screen the picture has the whole screen.
    menuBar: AppMenuBar {
        app: window.app
        visible: !view.fullScreen
        onAboutRequested: aboutDialog.open()
    }

    PlayerWindowView {
        id: view
        objectName: "playerWindowView"
        anchors.fill: parent
        controller: window.app.playerController
        fallbackTitle: window.app.appName
    }

    Dialog {
        id: aboutDialog
        anchors.centerIn: parent
        modal: true
        title: window.app.appName
        standardButtons: Dialog.Ok
        Label {
            text: window.app.versionLabel
            textFormat: Text.PlainText
        }
    }
}
