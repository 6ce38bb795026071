import QtQuick
import QtQuick.Controls
import Orvane.App

// The player window: the film being watched, over a black stage.
ApplicationWindow {
    id: window

    required property OrvaneApp app

    title: "Now Playing"
    width: 960
    height: 540
    color: "black"

    Item {
        id: stage
        objectName: "playerStage"
        anchors.fill: parent
    }
}
