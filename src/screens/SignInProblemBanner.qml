import QtQuick

// A problem on the sign-in screen: its text beside its symbol, on a faint wash of its tint.
Rectangle {
    id: root

    property var problem
    property real maximumWidth: 340

    implicitWidth: Math.min(label.implicitWidth + 24, maximumWidth)
    implicitHeight: label.implicitHeight + 24
    radius: 10
    color: Qt.rgba(problem.tint.r, problem.tint.g, problem.tint.b, 0.12)

    SymbolLabel {
        id: label
        x: 12
        y: 12
        glyph: root.problem.glyph
        text: root.problem.text
        tint: root.problem.tint
        wraps: true
        maximumWidth: root.maximumWidth - 24
        pixelSize: 13
    }
}
