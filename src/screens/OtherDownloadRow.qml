import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Screens

// A download whose screening is no longer listed.
Rectangle {
    id: root

    required property ContentView view
    required property string rentalId
    readonly property var row: view.revision >= 0 ? view.otherDownload(rentalId) : ({})

    implicitHeight: layout.implicitHeight + 24
    radius: 10
    color: Qt.rgba(1, 1, 1, 0.05)

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.margins: 12
        spacing: 12
        Text {
            text: "\uF230"
            font.family: "Material Design Icons"
            font.pixelSize: 20
            color: Qt.rgba(1, 1, 1, 0.6)
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label { text: root.row.title || ""; font.pixelSize: 14; font.weight: Font.Medium }
            Label { objectName: "rowSubtitle"; text: root.row.subtitle || ""; font.pixelSize: 11; opacity: 0.6 }
        }
        Button {
            objectName: "rowButton"
            text: root.row.button ? root.row.button.title : ""
            palette.buttonText: "#ff453a"
            onClicked: root.view.handleRecordAction(root.rentalId, root.row.button.action)
        }
    }
}
