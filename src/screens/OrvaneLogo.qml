import QtQuick
import Orvane.Screens

// The word mark in the foreground colour, its proportions kept inside the space offered.
Item {
    id: root

    property color color: palette.windowText
    readonly property real aspectRatio: 230 / 30.55

    implicitHeight: 30
    implicitWidth: implicitHeight * aspectRatio
    Accessible.role: Accessible.Graphic
    Accessible.name: "Orvane"

    OrvaneLogoShape {
        anchors.centerIn: parent
        width: Math.min(root.width, root.height * root.aspectRatio)
        height: width / root.aspectRatio
        color: root.color
    }
}
