import QtQuick

// A label with a symbol before it, the symbol in the tint. The text wraps inside whatever width
// the label is given and can be selected; unconstrained it is as wide as its text.
Item {
    id: root

    property string glyph: ""
    property string text: ""
    property color tint: "white"
    property color textColor: "white"
    property int pixelSize: 14
    property int fontWeight: Font.Normal
    property bool wraps: true
    property real maximumWidth: 1e9
    readonly property real textX: symbol.visible ? symbol.implicitWidth + 6 : 0

    implicitWidth: Math.min(textX + label.implicitWidth, maximumWidth)
    implicitHeight: Math.max(symbol.visible ? symbol.implicitHeight : 0, label.implicitHeight)
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Text {
        id: symbol
        visible: root.glyph.length > 0
        text: root.glyph
        textFormat: Text.PlainText
        font.family: "Material Design Icons"
        font.pixelSize: root.pixelSize + 2
        color: root.tint
        Accessible.ignored: true
    }
    TextEdit {
        id: label
        objectName: "symbolLabelText"
        x: root.textX
        width: Math.max(0, root.width - x)
        text: root.text
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        activeFocusOnPress: false
        color: root.textColor
        selectionColor: "#7b4dff"
        font.pixelSize: root.pixelSize
        font.weight: root.fontWeight
        wrapMode: root.wraps ? TextEdit.Wrap : TextEdit.NoWrap
        Accessible.ignored: true
    }
}
