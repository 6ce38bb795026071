pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Screens

// One screening: its artwork, title, schedule, where its download stands and what can be done.
// Every line stays inside the card's padding: long texts wrap, the title elides after two lines.
FocusScope {
    id: root

    required property ContentView view
    // The card's row of the screenings list (the roles of ScreeningListModel).
    required property var card
    property bool compact: false
    readonly property real padding: compact ? 20 : 28
    property string countdown: view.startsIn(card.start)

    // The artwork's aspect, or taller when long texts need the room.
    readonly property real neededHeight: Math.max(width * (compact ? 3 / 4 : 9 / 16),
                                                 content.implicitHeight + 2 * padding)

    implicitWidth: 400
    implicitHeight: neededHeight
    Accessible.role: Accessible.Grouping
    Accessible.name: card.title

    Timer {
        interval: 1000
        repeat: true
        running: root.card.showsCountdown === true
        onTriggered: root.countdown = root.view.startsIn(root.card.start)
    }

    function act(action) {
        view.handleEventAction(card.screeningId, action)
    }

    // A soft shadow under the rounded card, 10 down: rings of faint black that grow outwards.
    Repeater {
        model: 8
        Rectangle {
            required property int index
            readonly property real spread: (index + 1) * 1.5
            x: -spread
            y: 10 - spread
            width: root.width + 2 * spread
            height: root.height + 2 * spread
            radius: 18 + spread
            color: Qt.rgba(0, 0, 0, 0.35 / 8)
        }
    }

    Item {
        id: face
        objectName: "cardFace"
        anchors.fill: parent

        ArtworkImage {
            anchors.fill: parent
            radius: 18
            url: root.card.bannerURL
            filmPlaceholder: true
        }

        Rectangle {
            anchors.fill: parent
            radius: 18
            gradient: Gradient {
                GradientStop { position: 0; color: "transparent" }
                GradientStop { position: 0.35; color: "transparent" }
                GradientStop { position: 1; color: Qt.rgba(0, 0, 0, 0.9) }
            }
        }

        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.RightButton
            enabled: root.card.menuItem.title !== undefined
            onClicked: contextMenu.popup()
        }

        GridLayout {
            id: content
            objectName: "cardContent"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: root.padding
            columns: root.compact ? 1 : 2
            rowSpacing: 14
            columnSpacing: 24

            ColumnLayout {
                spacing: 8
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                Layout.alignment: Qt.AlignLeft | Qt.AlignBottom

                Rectangle {
                    visible: root.card.isDemo === true
                    color: "white"
                    radius: height / 2
                    implicitWidth: demoText.implicitWidth + 16
                    implicitHeight: demoText.implicitHeight + 6
                    Text {
                        id: demoText
                        anchors.centerIn: parent
                        text: "DEMO"
                        font.pixelSize: 11
                        font.bold: true
                        font.letterSpacing: 1
                        color: "black"
                    }
                }
                Text {
                    objectName: "cardTitle"
                    text: root.card.title
                    textFormat: Text.PlainText
                    color: "white"
                    font.pixelSize: root.compact ? 22 : 30
                    font.bold: true
                    maximumLineCount: 2
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Flow {
                    id: schedule
                    spacing: 16
                    Layout.fillWidth: true
                    visible: root.card.scheduleText.length > 0 || root.card.demoHint.length > 0
                    SymbolLabel {
                        visible: root.card.scheduleText.length > 0
                        width: Math.min(implicitWidth, schedule.width)
                        glyph: "\uF0ED"
                        text: root.card.scheduleText
                        tint: Qt.rgba(1, 1, 1, 0.75)
                        textColor: Qt.rgba(1, 1, 1, 0.75)
                        pixelSize: 13
                    }
                    SymbolLabel {
                        objectName: "countdownLabel"
                        visible: root.card.showsCountdown === true && root.countdown.length > 0
                        width: Math.min(implicitWidth, schedule.width)
                        glyph: "\uF150"
                        text: root.countdown
                        tint: Qt.rgba(1, 1, 1, 0.75)
                        textColor: Qt.rgba(1, 1, 1, 0.75)
                        pixelSize: 13
                    }
                    SymbolLabel {
                        visible: root.card.demoHint.length > 0
                        width: Math.min(implicitWidth, schedule.width)
                        glyph: "\uF2FD"
                        text: root.card.demoHint
                        tint: Qt.rgba(1, 1, 1, 0.75)
                        textColor: Qt.rgba(1, 1, 1, 0.75)
                        pixelSize: 13
                    }
                }
                SymbolLabel {
                    objectName: "cardStatus"
                    visible: root.card.showsProgress !== true
                    Layout.fillWidth: true
                    glyph: root.card.statusGlyph
                    text: root.card.statusText
                    tint: root.card.statusTint
                    pixelSize: 13
                    fontWeight: Font.Medium
                }
                RowLayout {
                    objectName: "cardProgress"
                    visible: root.card.showsProgress === true
                    spacing: 10
                    Layout.fillWidth: true
                    ProgressBar {
                        from: 0
                        to: 1
                        value: root.card.progress
                        Layout.preferredWidth: 180
                        Layout.minimumWidth: 60
                        Accessible.name: root.card.progressText
                    }
                    Text {
                        objectName: "cardProgressText"
                        text: root.card.progressText
                        textFormat: Text.PlainText
                        color: Qt.rgba(1, 1, 1, 0.75)
                        font.pixelSize: 13
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                }
                Text {
                    objectName: "cardDetail"
                    visible: text.length > 0
                    text: root.card.detailText
                    textFormat: Text.PlainText
                    color: Qt.rgba(1, 1, 1, 0.6)
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }

            Flow {
                id: actions
                spacing: 8
                Layout.alignment: root.compact ? Qt.AlignLeft : (Qt.AlignRight | Qt.AlignBottom)
                Layout.leftMargin: root.compact ? 0 : 16
                Layout.maximumWidth: root.compact ? content.width : content.width / 2
                Layout.preferredWidth: implicitRowWidth
                readonly property real implicitRowWidth: {
                    let total = 0
                    for (let i = 0; i < children.length; ++i) {
                        if (children[i].visible)
                            total += children[i].implicitWidth + (total > 0 ? spacing : 0)
                    }
                    return total
                }

                DownloadSplitButton {
                    objectName: "downloadButton"
                    visible: root.card.showsDownloadButton === true
                    title: root.card.downloadTitle
                    qualities: root.card.qualityItems
                    selectedIndex: root.card.selectedQuality
                    onDownload: root.act(root.card.downloadAction || "download")
                    onPicked: (index) => root.view.selectQuality(root.card.screeningId, index)
                }
                Repeater {
                    model: root.card.buttons
                    HeroButton {
                        required property var modelData
                        objectName: "cardButton_" + modelData.action
                        text: modelData.title
                        glyph: modelData.glyph
                        isSecondary: modelData.isSecondary
                        onClicked: root.act(modelData.action)
                    }
                }
            }
        }

        Menu {
            id: contextMenu
            objectName: "cardMenu"
            MenuItem {
                text: root.card.menuItem.title || ""
                palette.windowText: "#ff453a"
                onTriggered: root.act(root.card.menuItem.action)
            }
        }
    }

    // The context menu from the keyboard too.
    Keys.onMenuPressed: if (card.menuItem.title !== undefined) contextMenu.popup(root, padding, padding)
}
