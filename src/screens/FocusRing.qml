import QtQuick

// The keyboard focus ring: the brand colour around a control that has focus from the keyboard.
Rectangle {
    property bool shown: false

    color: "transparent"
    border.width: shown ? 2 : 0
    border.color: "#834ff6"
    visible: shown
}
