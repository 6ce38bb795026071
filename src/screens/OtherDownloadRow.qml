import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Screens

// A download whose screening is no longer listed.
Rectangle {
    id: root

    required property ContentView view
    required property string rentalId
    required property string title
    required property string subtitle
    required property string buttonTitle
    required property string buttonAction

    implicitHeight: layout.implicitHeight + 24
    radius: 10
    color: Qt.rgba(1, 1, 1, 0.05)
    Accessible.role: Accessible.Grouping
    Accessible.name: title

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
            Accessible.ignored: true
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label {
                text: root.title
                textFormat: Text.PlainText
                font.pixelSize: 14
                font.weight: Font.Medium
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            Label {
                objectName: "rowSubtitle"
                text: root.subtitle
                textFormat: Text.PlainText
                font.pixelSize: 11
                opacity: 0.6
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }
        PlainButton {
            objectName: "rowButton"
            text: root.buttonTitle
            palette.buttonText: "#ff453a"
            Accessible.name: root.buttonTitle + " " + root.title
            onClicked: root.view.handleRecordAction(root.rentalId, root.buttonAction)
        }
    }
}
