pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls

// Download, with a chevron for the quality when the film offers a choice. Picking a quality
// only changes the selection; the download starts from the main part.
Item {
    id: root

    property string title: "Download"
    // Menu titles such as "1080p · 2.5 GB", highest first.
    property var qualityTitles: []
    property int selectedIndex: -1
    readonly property bool hasChoice: qualityTitles.length >= 2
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
        Item {
            id: mainPart
            objectName: "downloadMainPart"
            readonly property alias pressed: mainArea.pressed
            implicitWidth: mainLabel.implicitWidth + 22 + (root.hasChoice ? 14 : 22)
            implicitHeight: mainLabel.implicitHeight + 22
            width: implicitWidth
            height: implicitHeight
            Accessible.role: Accessible.Button
            Accessible.name: root.title

            Row {
                id: mainLabel
                x: 22
                anchors.verticalCenter: parent.verticalCenter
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
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    color: "black"
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            MouseArea {
                id: mainArea
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: root.download()
            }
        }

        Rectangle {
            visible: root.hasChoice
            width: 1
            height: 20
            color: Qt.rgba(0, 0, 0, 0.15)
            anchors.verticalCenter: parent.verticalCenter
        }

        Item {
            id: chevron
            objectName: "qualityChevron"
            visible: root.hasChoice
            implicitWidth: 12 + chevronGlyph.implicitWidth + 18
            implicitHeight: mainPart.height
            width: visible ? implicitWidth : 0
            height: implicitHeight
            Accessible.role: Accessible.ButtonMenu
            Accessible.name: "Download quality"

            Text {
                id: chevronGlyph
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                text: "\uF140"
                font.family: "Material Design Icons"
                font.pixelSize: 16
                font.bold: true
                color: "black"
            }
            MouseArea {
                id: chevronArea
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: root.showQualityMenu()
            }
            ToolTip.visible: chevronArea.containsMouse && !qualityMenu.visible
            ToolTip.delay: 600
            ToolTip.text: "Download quality. Sizes are estimates."
        }
    }

    Menu {
        id: qualityMenu
        objectName: "qualityMenu"
        Instantiator {
            model: root.qualityTitles
            delegate: MenuItem {
                required property int index
                required property string modelData
                text: modelData
                checkable: true
                checked: index === root.selectedIndex
                onTriggered: root.picked(index)
            }
            onObjectAdded: (index, object) => qualityMenu.insertItem(index, object)
            onObjectRemoved: (index, object) => qualityMenu.removeItem(object)
        }
    }
}
