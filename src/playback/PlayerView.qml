import QtQuick
import Orvane.Playback

// The picture edge to edge, the watermark over it and the floating controls over both. The
// window's colour is what shows before the first frame.
Item {
    id: view

    required property MediaPlayer player
    property PlayerTracks tracks
    property date screeningStart
    property string viewerEmail
    property alias controls: controls
    property alias fullScreen: controls.fullScreen

    signal toggleFullScreen()

    // Drawn under the whole scene: nothing opaque may lie beneath the watermark and controls.
    VideoItem {
        id: video
        objectName: "videoItem"
        anchors.fill: parent
        player: view.player
    }

    PreviewWatermarkView {
        objectName: "watermarkView"
        anchors.fill: parent
        screeningStart: view.screeningStart
        viewerEmail: view.viewerEmail
    }

    PlayerControls {
        id: controls
        objectName: "playerControls"
        anchors.fill: parent
        player: view.player
        tracks: view.tracks
        onToggleFullScreen: view.toggleFullScreen()
    }
}
