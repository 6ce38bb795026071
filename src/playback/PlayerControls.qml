import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Playback

// Floating controls over the picture: they show when the mouse moves and hide after a few still
// seconds while the film plays. A click on the picture plays or pauses; a double click toggles
// full screen.
Item {
    id: controls

    required property MediaPlayer player
    property int hideDelay: 3000
    property bool fullScreen: false
    readonly property bool shown: revealed || !playing || bar.hovered || seekBar.pressed || volumeBar.pressed
    readonly property bool playing: player.timeControlStatus !== MediaPlayer.Paused
    readonly property real barHeight: bar.height + bar.anchors.bottomMargin
    property bool revealed: true
    // Time and position move with every frame; while the bar is hidden nobody needs them, and
    // laying out their text every frame costs as much as a good part of drawing the picture.
    readonly property double position: bar.visible ? player.position : 0
    readonly property double duration: bar.visible ? player.duration : 0

    signal toggleFullScreen()

    function reveal() {
        revealed = true
        hideTimer.restart()
    }
    function togglePlayback() {
        if (playing)
            player.pause()
        else
            player.play()
        reveal()
    }
    function formatTime(seconds) {
        if (!isFinite(seconds) || seconds < 0)
            seconds = 0
        const whole = Math.floor(seconds)
        const s = whole % 60, m = Math.floor(whole / 60) % 60, h = Math.floor(whole / 3600)
        const pad = n => (n < 10 ? "0" : "") + n
        return h > 0 ? h + ":" + pad(m) + ":" + pad(s) : m + ":" + pad(s)
    }

    Timer {
        id: hideTimer
        interval: controls.hideDelay
        running: true
        onTriggered: controls.revealed = false
    }

    MouseArea {
        id: pictureArea
        objectName: "pictureArea"
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.LeftButton
        cursorShape: controls.shown ? Qt.ArrowCursor : Qt.BlankCursor
        onPositionChanged: controls.reveal()
        onClicked: controls.togglePlayback()
        onDoubleClicked: controls.toggleFullScreen()
    }

    component Symbol: ToolButton {
        property string glyph
        text: glyph
        font.family: "Material Design Icons"
        font.pixelSize: 24
        focusPolicy: Qt.NoFocus
        palette.buttonText: "white"
        flat: true
        implicitWidth: 40
        implicitHeight: 40
    }

    Rectangle {
        id: bar
        objectName: "controlBar"
        property bool hovered: barHover.hovered

        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(parent.width - 48, 720)
        height: 56
        radius: 14
        color: Qt.rgba(0.11, 0.11, 0.12, 0.78)
        border.color: Qt.rgba(1, 1, 1, 0.08)
        opacity: controls.shown ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: 250 } }

        HoverHandler { id: barHover }

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 10
            spacing: 8

            Symbol {
                objectName: "playPauseButton"
                glyph: controls.playing ? "\uF3E4" : "\uF40A"
                onClicked: controls.togglePlayback()
            }
            Label {
                objectName: "elapsedLabel"
                text: controls.formatTime(controls.position)
                textFormat: Text.PlainText
                color: "white"
                font.pixelSize: 13
            }
            Slider {
                id: seekBar
                objectName: "seekBar"
                Layout.fillWidth: true
                focusPolicy: Qt.NoFocus
                from: 0
                to: isFinite(controls.duration) && controls.duration > 0 ? controls.duration : 1
                enabled: isFinite(controls.duration) && controls.duration > 0
                value: pressed ? value : (isFinite(controls.position) ? controls.position : 0)
                onMoved: controls.player.seek(value)
            }
            Label {
                objectName: "remainingLabel"
                text: "-" + controls.formatTime(controls.duration - controls.position)
                textFormat: Text.PlainText
                color: "white"
                font.pixelSize: 13
            }
            Symbol {
                objectName: "muteButton"
                glyph: controls.player.muted || controls.player.volume === 0 ? "\uF581"
                     : controls.player.volume < 34 ? "\uF57F" : controls.player.volume < 67 ? "\uF580" : "\uF57E"
                onClicked: controls.player.muted = !controls.player.muted
            }
            Slider {
                id: volumeBar
                objectName: "volumeBar"
                Layout.preferredWidth: 90
                focusPolicy: Qt.NoFocus
                from: 0
                to: 100
                value: controls.player.volume
                onMoved: controls.player.volume = value
            }
            Symbol {
                objectName: "fullScreenButton"
                glyph: controls.fullScreen ? "\uF294" : "\uF293"
                onClicked: controls.toggleFullScreen()
            }
        }
    }
}
