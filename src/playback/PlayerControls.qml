pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Playback

// Floating controls over the picture: they show when the mouse moves and hide after a few still
// seconds while the film plays. A click on the picture plays or pauses; a double click toggles
// full screen and nothing else, so a click waits out the double-click time before it acts.
Item {
    id: controls

    required property MediaPlayer player
    // The audio and subtitle menu; none: no menu.
    property PlayerTracks tracks
    property int hideDelay: 3000
    property bool fullScreen: false
    readonly property bool shown: revealed || !playing || bar.hovered || seekBar.pressed || volumeBar.pressed
                                  || trackMenu.visible
    readonly property bool playing: player.timeControlStatus !== MediaPlayer.Paused
    readonly property real barHeight: bar.height + bar.anchors.bottomMargin
    property bool revealed: true
    // A click on the picture waits out the double-click time before it plays or pauses.
    readonly property bool clickPending: singleClick.running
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
        onClicked: singleClick.restart()
        onDoubleClicked: {
            singleClick.stop()
            controls.toggleFullScreen()
        }
    }

    Timer {
        id: singleClick
        // The desktop's own double-click time. qmllint knows styleHints only as a QObject.
        // qmllint disable type
        interval: Qt.styleHints.mouseDoubleClickInterval
        // qmllint enable type
        onTriggered: controls.togglePlayback()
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
                id: tracksButton
                objectName: "tracksButton"
                visible: controls.tracks !== null && controls.tracks.hasChoices
                glyph: "\uF15E"
                onClicked: trackMenu.visible ? trackMenu.close() : trackMenu.open()
            }
            Symbol {
                objectName: "fullScreenButton"
                glyph: controls.fullScreen ? "\uF294" : "\uF293"
                onClicked: controls.toggleFullScreen()
            }
        }
    }

    component TrackChoice: ItemDelegate {
        id: choice
        property bool selected
        signal chosen()
        Layout.fillWidth: true
        implicitHeight: 32
        // A rendition's name comes from the package's playlist: shown as plain text, never markup.
        contentItem: Text {
            text: choice.text
            textFormat: Text.PlainText
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
            color: "white"
            font: choice.font
        }
        leftPadding: 30
        palette.text: "white"
        palette.windowText: "white"
        font.pixelSize: 13
        onClicked: chosen()
        Text {
            visible: parent.selected
            anchors.verticalCenter: parent.verticalCenter
            x: 8
            text: "\uF12C"
            font.family: "Material Design Icons"
            font.pixelSize: 16
            color: "white"
        }
    }

    component SectionTitle: Label {
        textFormat: Text.PlainText
        Layout.leftMargin: 10
        Layout.topMargin: 6
        color: Qt.rgba(1, 1, 1, 0.6)
        font.pixelSize: 12
        font.bold: true
    }

    // The audio and subtitle menu, over the bar above its button.
    Popup {
        id: trackMenu
        objectName: "trackMenu"
        parent: controls
        x: Math.min(bar.x + tracksButton.x + tracksButton.width / 2 - width / 2, controls.width - width - 8)
        y: bar.y - height - 8
        width: 240
        padding: 6
        background: Rectangle {
            radius: 10
            color: Qt.rgba(0.11, 0.11, 0.12, 0.92)
            border.color: Qt.rgba(1, 1, 1, 0.1)
        }

        ColumnLayout {
            width: parent.width
            spacing: 0
            SectionTitle {
                visible: audioChoices.count > 0
                text: "Audio"
            }
            Repeater {
                id: audioChoices
                model: controls.tracks ? controls.tracks.audioOptions : []
                TrackChoice {
                    id: audioChoice
                    objectName: "audioChoice" + index
                    required property var modelData
                    required property int index
                    text: modelData.label
                    selected: modelData.selected
                    onChosen: {
                        controls.tracks.selectAudio(audioChoice.index)
                        trackMenu.close()
                    }
                }
            }
            SectionTitle {
                visible: subtitleChoices.count > 0
                text: "Subtitles"
            }
            TrackChoice {
                objectName: "subtitlesOff"
                visible: subtitleChoices.count > 0
                text: "Off"
                selected: controls.tracks !== null && controls.tracks.subtitlesOff
                onChosen: {
                    controls.tracks.selectSubtitles(-1)
                    trackMenu.close()
                }
            }
            Repeater {
                id: subtitleChoices
                model: controls.tracks ? controls.tracks.subtitleOptions : []
                TrackChoice {
                    id: subtitlesChoice
                    objectName: "subtitlesChoice" + index
                    required property var modelData
                    required property int index
                    text: modelData.label
                    selected: modelData.selected
                    onChosen: {
                        controls.tracks.selectSubtitles(subtitlesChoice.index)
                        trackMenu.close()
                    }
                }
            }
        }
    }
}
