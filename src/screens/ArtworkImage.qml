import QtQuick
import Orvane.Screens

// Artwork from a web address; while there is none, nothing or (filmPlaceholder) a grey
// gradient with a film symbol.
Item {
    id: root

    property url url
    property bool filmPlaceholder: false
    // Rounds the picture's and the placeholder's corners.
    property real radius: 0
    readonly property bool hasImage: artwork.hasImage

    Rectangle {
        anchors.fill: parent
        visible: root.filmPlaceholder && !artwork.hasImage
        radius: root.radius
        gradient: Gradient {
            GradientStop { position: 0; color: Qt.rgba(0.22, 0.22, 0.22, 1) }
            GradientStop { position: 1; color: Qt.rgba(0.10, 0.10, 0.10, 1) }
        }
        Text {
            anchors.centerIn: parent
            text: "\uF230"
            font.family: "Material Design Icons"
            font.pixelSize: 56
            color: Qt.rgba(1, 1, 1, 0.18)
        }
    }

    ArtworkImageItem {
        id: artwork
        objectName: "artworkImage"
        anchors.fill: parent
        url: root.url
        radius: root.radius
        visible: hasImage
    }
}
