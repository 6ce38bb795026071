import QtQuick
import QtQuick.Controls

// The card's main buttons: a white capsule with black text, or a translucent one with white text.
Button {
    id: control

    property bool isSecondary: false
    property string glyph: ""
    readonly property color foreground: isSecondary ? "white" : "black"

    padding: 0
    leftPadding: 22
    rightPadding: 22
    topPadding: 11
    bottomPadding: 11
    font.pixelSize: 15
    font.weight: Font.DemiBold
    opacity: down ? 0.75 : 1
    scale: down ? 0.97 : 1
    Behavior on opacity { NumberAnimation { duration: 100; easing.type: Easing.OutCubic } }
    Behavior on scale { NumberAnimation { duration: 100; easing.type: Easing.OutCubic } }

    contentItem: Row {
        spacing: 6
        Text {
            visible: control.glyph.length > 0
            text: control.glyph
            textFormat: Text.PlainText
            font.family: "Material Design Icons"
            font.pixelSize: control.font.pixelSize + 2
            color: control.foreground
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: control.text
            textFormat: Text.PlainText
            font: control.font
            color: control.foreground
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    Accessible.name: text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: Rectangle {
        implicitHeight: 40
        radius: height / 2
        color: control.isSecondary ? Qt.rgba(1, 1, 1, 0.18) : "white"
        // The focus ring when the keyboard has brought focus here.
        border.width: control.visualFocus ? 2 : (control.isSecondary ? 1 : 0)
        border.color: control.visualFocus ? "#834ff6" : Qt.rgba(1, 1, 1, 0.12)
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: "white"
            opacity: control.hovered && !control.down ? 0.06 : 0
        }
    }
}
