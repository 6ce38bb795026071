import QtQuick
import Orvane.Screens

// The logo heading the sign-in screen: 30 high, white, 8 of space below.
Item {
    implicitWidth: logo.implicitWidth
    implicitHeight: 30 + 8

    OrvaneLogo {
        id: logo
        anchors.top: parent.top
        anchors.horizontalCenter: parent.horizontalCenter
        height: 30
        width: height * aspectRatio
        color: "white"
    }
}
