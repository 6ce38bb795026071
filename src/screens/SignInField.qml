import QtQuick

// A sign-in field: plain text on the text background in a rounded box whose whole area takes
// clicks; the border is the brand colour while it has focus.
Rectangle {
    id: root

    property alias text: input.text
    property alias placeholderText: placeholder.text
    property bool secure: false
    readonly property alias input: input

    implicitHeight: 32
    radius: 7
    color: palette.base
    border.width: input.activeFocus ? 2 : 1
    border.color: input.activeFocus ? "#834ff6" : Qt.rgba(1, 1, 1, 0.35)

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.IBeamCursor
        onPressed: input.forceActiveFocus()
    }
    TextInput {
        id: input
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        verticalAlignment: TextInput.AlignVCenter
        font.pixelSize: 14
        color: palette.text
        selectionColor: palette.highlight
        echoMode: root.secure ? TextInput.Password : TextInput.Normal
        clip: true
        selectByMouse: true
        activeFocusOnTab: true
        Accessible.name: placeholder.text
    }
    Text {
        id: placeholder
        anchors.fill: input
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: 14
        color: Qt.rgba(1, 1, 1, 0.35)
        visible: input.text.length === 0
    }
}
