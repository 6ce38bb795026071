import QtQuick
import QtQuick.Window
import Orvane.Playback

// The player window's content: the controller's film edge to edge, its error line over the
// bottom of the picture, full screen in and out. The hosting window binds its title and minimum
// size to this view. Closing the window stops playback.
Item {
    id: root

    required property PlayerController controller
    // The window's title when no film is loaded: the application's name.
    property string fallbackTitle
    readonly property string windowTitle: controller.title.length > 0 ? controller.title : fallbackTitle
    readonly property int minimumWidth: 640
    readonly property int minimumHeight: 360
    readonly property bool fullScreen: Window.window !== null && Window.window.visibility === Window.FullScreen
    property alias controls: playerView.controls

    focus: true

    function toggleFullScreen() {
        const window = Window.window
        if (!window)
            return
        if (window.visibility === Window.FullScreen)
            window.showNormal()
        else
            window.showFullScreen()
    }

    Keys.onPressed: event => {
        const player = controller.player
        switch (event.key) {
        case Qt.Key_Escape:
            // Only full screen takes Escape; otherwise it goes on as usual.
            if (!fullScreen) {
                event.accepted = false
                return
            }
            Window.window.showNormal()
            break
        case Qt.Key_Space:
            playerView.controls.togglePlayback()
            break
        case Qt.Key_Left:
            player.seek(player.position - 10)
            playerView.controls.reveal()
            break
        case Qt.Key_Right:
            player.seek(player.position + 10)
            playerView.controls.reveal()
            break
        case Qt.Key_Up:
            player.volume = Math.min(100, player.volume + 10)
            playerView.controls.reveal()
            break
        case Qt.Key_Down:
            player.volume = Math.max(0, player.volume - 10)
            playerView.controls.reveal()
            break
        case Qt.Key_M:
            player.muted = !player.muted
            playerView.controls.reveal()
            break
        case Qt.Key_F:
            toggleFullScreen()
            break
        default:
            event.accepted = false
            return
        }
        event.accepted = true
    }

    Connections {
        target: root.Window.window
        function onVisibleChanged() {
            if (!root.Window.window.visible)
                root.controller.stop()
        }
    }

    PlayerView {
        id: playerView
        objectName: "playerView"
        anchors.fill: parent
        player: root.controller.player
        tracks: root.controller.tracks
        screeningStart: root.controller.screeningStart
        viewerEmail: root.controller.viewerEmail
        fullScreen: root.fullScreen
        onToggleFullScreen: root.toggleFullScreen()
    }

    Rectangle {
        id: errorLine
        objectName: "errorLine"
        visible: root.controller.errorMessage.length > 0
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16 + (playerView.controls.shown ? playerView.controls.barHeight : 0)
        width: Math.min(errorRow.implicitWidth + 20, parent.width - 32)
        height: errorRow.implicitHeight + 20
        radius: 10
        color: Qt.rgba(0.17, 0.17, 0.18, 0.82)
        border.color: Qt.rgba(1, 1, 1, 0.1)

        Row {
            id: errorRow
            anchors.centerIn: parent
            spacing: 6
            Text {
                text: "\uF026"
                font.family: "Material Design Icons"
                font.pixelSize: 16
                color: "#ffd60a"
            }
            Text {
                objectName: "errorText"
                text: root.controller.errorMessage
                textFormat: Text.PlainText
                color: "white"
                font.pixelSize: 13
                elide: Text.ElideRight
                width: Math.min(implicitWidth, root.width - 80)
            }
        }
    }
}
