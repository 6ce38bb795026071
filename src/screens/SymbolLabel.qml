import QtQuick

// A label with a symbol before it, the symbol in the tint.
Row {
    id: root

    property string glyph: ""
    property string text: ""
    property color tint: "white"
    property color textColor: "white"
    property int pixelSize: 14
    property int fontWeight: Font.Normal
    property bool wraps: false
    property real maximumWidth: 10000

    spacing: 6

    Text {
        visible: root.glyph.length > 0
        text: root.glyph
        font.family: "Material Design Icons"
        font.pixelSize: root.pixelSize + 2
        color: root.tint
        anchors.top: parent.top
    }
    TextEdit {
        objectName: "symbolLabelText"
        text: root.text
        readOnly: true
        selectByMouse: true
        color: root.textColor
        font.pixelSize: root.pixelSize
        font.weight: root.fontWeight
        wrapMode: root.wraps ? Text.Wrap : Text.NoWrap
        width: root.wraps ? Math.min(implicitWidth, root.maximumWidth - 24) : implicitWidth
    }
}
