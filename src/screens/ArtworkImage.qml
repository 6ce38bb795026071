import QtQuick
import Orvane.Screens

// Artwork from a web address, or the placeholder while there is none.
Item {
    id: root

    property url url
    property Component placeholder
    // Rounds the picture's corners; the placeholder rounds its own.
    property real radius: 0
    readonly property bool hasImage: artwork.hasImage

    Loader {
        anchors.fill: parent
        active: !artwork.hasImage && root.placeholder !== null
        sourceComponent: root.placeholder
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
