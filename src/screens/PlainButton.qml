import QtQuick
import QtQuick.Controls

// A plain button as a keyboard user expects it: Tab brings a ring in the brand colour around it,
// Return and Enter press it as Space does, and a screen reader hears its text.
Button {
    id: control

    Accessible.name: text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    FocusRing {
        objectName: "focusRing"
        anchors.fill: parent
        anchors.margins: -3
        radius: 5
        shown: control.visualFocus
    }
}
