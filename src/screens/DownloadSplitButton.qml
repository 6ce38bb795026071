pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls

// Download, with a chevron for the quality when the film offers a choice. Picking a quality
// only changes the selection; the download starts from the main part.
FocusScope {
    id: root

    property string title: "Download"
    // The menu's entries, highest first: maps with "title" ("1080p · 2.5 GB") and "enabled".
    property var qualities: []
    property int selectedIndex: -1
    readonly property bool hasChoice: qualities.length >= 2
    readonly property bool isPressed: mainPart.pressed

    signal download()
    signal picked(int index)

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight
    opacity: isPressed ? 0.75 : 1
    scale: isPressed ? 0.97 : 1
    Behavior on opacity { NumberAnimation { duration: 100; easing.type: Easing.OutCubic } }
    Behavior on scale { NumberAnimation { duration: 100; easing.type: Easing.OutCubic } }

    function showQualityMenu() {
        if (!chevron.visible)
            return
        qualityMenu.popup(chevron, 0, chevron.height + 4)
    }

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: "white"
    }

    Row {
        id: row
        // A button: the pressed look follows the pointer off and back on, and the keyboard
        // presses it with Space or Return.
        AbstractButton {
            id: mainPart
            objectName: "downloadMainPart"
            focus: true
            activeFocusOnTab: true
            leftPadding: 22
            rightPadding: root.hasChoice ? 14 : 22
            topPadding: 11
            bottomPadding: 11
            Accessible.role: Accessible.Button
            Accessible.name: root.title
            Keys.onReturnPressed: root.download()
            Keys.onEnterPressed: root.download()
            onClicked: root.download()

            contentItem: Row {
                spacing: 6
                Text {
                    text: "\uF047"
                    font.family: "Material Design Icons"
                    font.pixelSize: 17
                    color: "black"
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    objectName: "downloadTitle"
                    text: root.title
                    textFormat: Text.PlainText
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    color: "black"
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            background: FocusRing {
                shown: mainPart.visualFocus
                radius: height / 2
            }
            HoverHandler { cursorShape: Qt.PointingHandCursor }
        }

        Rectangle {
            visible: root.hasChoice
            width: 1
            height: 20
            color: Qt.rgba(0, 0, 0, 0.15)
            anchors.verticalCenter: parent.verticalCenter
        }

        AbstractButton {
            id: chevron
            objectName: "qualityChevron"
            visible: root.hasChoice
            activeFocusOnTab: visible
            leftPadding: 12
            rightPadding: 18
            topPadding: 11
            bottomPadding: 11
            implicitHeight: mainPart.height
            Accessible.role: Accessible.ButtonMenu
            Accessible.name: "Download quality"
            Accessible.description: "Download quality. Sizes are estimates."
            Keys.onReturnPressed: root.showQualityMenu()
            Keys.onEnterPressed: root.showQualityMenu()
            Keys.onDownPressed: root.showQualityMenu()
            onClicked: root.showQualityMenu()

            contentItem: Text {
                text: "\uF140"
                font.family: "Material Design Icons"
                font.pixelSize: 16
                font.bold: true
                color: "black"
                verticalAlignment: Text.AlignVCenter
            }
            background: FocusRing {
                shown: chevron.visualFocus
                radius: height / 2
            }
            HoverHandler { cursorShape: Qt.PointingHandCursor }
            ToolTip.visible: chevron.hovered && !qualityMenu.visible
            ToolTip.delay: 600
            ToolTip.text: "Download quality. Sizes are estimates."
        }
    }

    Menu {
        id: qualityMenu
        objectName: "qualityMenu"
        Instantiator {
            model: root.qualities
            delegate: MenuItem {
                required property int index
                required property var modelData
                text: modelData.title
                enabled: modelData.enabled !== false
                checkable: true
                checked: index === root.selectedIndex
                Accessible.name: modelData.title
                onTriggered: {
                    // A click toggles a checkable item; the mark follows the selection only.
                    checked = Qt.binding(() => index === root.selectedIndex)
                    // Closed before the pick: the pick rebuilds these entries, this one too, and
                    // the menu would stay open with its entry gone.
                    qualityMenu.dismiss()
                    root.picked(index)
                }
            }
            onObjectAdded: (index, object) => qualityMenu.insertItem(index, object)
            onObjectRemoved: (index, object) => qualityMenu.removeItem(object)
        }
    }
}
