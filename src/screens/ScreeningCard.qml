pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Screens

// One screening: its artwork, title, schedule, where its download stands and what can be done.
Item {
    id: root

    required property ContentView view
    required property string screeningId
    property bool compact: false
    // Re-read whenever the view says something may have changed.
    // The revision is read first so the binding follows every change of the view.
    readonly property var card: view.revision >= 0 ? view.card(screeningId) : ({})
    property string countdown: view.countdownText(screeningId)

    implicitWidth: 400
    implicitHeight: artwork.height

    Timer {
        interval: 1000
        repeat: true
        running: root.card.showsCountdown === true
        onTriggered: root.countdown = root.view.countdownText(root.screeningId)
    }

    // The quality list is loaded while the download button is shown, once per media address.
    readonly property url mediaURL: card.mediaURL || ""
    onMediaURLChanged: if (card.showsDownloadButton) view.loadQualities(screeningId)
    Component.onCompleted: if (card.showsDownloadButton) view.loadQualities(screeningId)

    Rectangle {
        id: shadow
        anchors.fill: clipBox
        anchors.topMargin: 10
        anchors.bottomMargin: -10
        radius: 18
        color: Qt.rgba(0, 0, 0, 0.35)
        opacity: 0.6
    }

    Rectangle {
        id: clipBox
        anchors.fill: parent
        radius: 18
        color: "#1e1e22"
        clip: true

        ArtworkImage {
            id: artwork
            width: parent.width
            height: width * (root.compact ? 3 / 4 : 9 / 16)
            url: root.card.bannerURL || ""
            placeholder: Component {
                Rectangle {
                    gradient: Gradient {
                        orientation: Gradient.Vertical
                        GradientStop { position: 0; color: Qt.rgba(0.22, 0.22, 0.22, 1) }
                        GradientStop { position: 1; color: Qt.rgba(0.10, 0.10, 0.10, 1) }
                    }
                    Text {
                        anchors.centerIn: parent
                        text: "\uF230"
                        font.family: "Material Design Icons"
                        font.pixelSize: 56
                        color: Qt.rgba(1, 1, 1, 0.18)
                    }
                }
            }
        }

        Rectangle {
            anchors.fill: parent
            gradient: Gradient {
                GradientStop { position: 0; color: "transparent" }
                GradientStop { position: 0.35; color: "transparent" }
                GradientStop { position: 1; color: Qt.rgba(0, 0, 0, 0.9) }
            }
        }

        GridLayout {
            id: content
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: root.compact ? 20 : 28
            columns: root.compact ? 1 : 2
            rowSpacing: 14
            columnSpacing: 24

            ColumnLayout {
                spacing: 8
                Layout.fillWidth: true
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
                    text: root.card.title || ""
                    color: "white"
                    font.pixelSize: root.compact ? 22 : 30
                    font.bold: true
                    maximumLineCount: 2
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Flow {
                    spacing: 16
                    Layout.fillWidth: true
                    visible: (root.card.scheduleText || root.card.demoHint || "").length > 0
                    SymbolLabel {
                        visible: (root.card.scheduleText || "").length > 0
                        glyph: "\uF0ED"
                        text: root.card.scheduleText || ""
                        tint: Qt.rgba(1, 1, 1, 0.75)
                        textColor: Qt.rgba(1, 1, 1, 0.75)
                        pixelSize: 13
                    }
                    SymbolLabel {
                        objectName: "countdownLabel"
                        visible: root.card.showsCountdown === true && root.countdown.length > 0
                        glyph: "\uF150"
                        text: root.countdown
                        tint: Qt.rgba(1, 1, 1, 0.75)
                        textColor: Qt.rgba(1, 1, 1, 0.75)
                        pixelSize: 13
                    }
                    SymbolLabel {
                        visible: (root.card.demoHint || "").length > 0
                        glyph: "\uF2FD"
                        text: root.card.demoHint || ""
                        tint: Qt.rgba(1, 1, 1, 0.75)
                        textColor: Qt.rgba(1, 1, 1, 0.75)
                        pixelSize: 13
                    }
                }
                SymbolLabel {
                    objectName: "cardStatus"
                    visible: root.card.showsProgress !== true
                    glyph: root.card.statusGlyph || ""
                    text: root.card.statusText || ""
                    tint: root.card.statusTint || "white"
                    pixelSize: 13
                    fontWeight: Font.Medium
                }
                RowLayout {
                    objectName: "cardProgress"
                    visible: root.card.showsProgress === true
                    spacing: 10
                    ProgressBar {
                        from: 0
                        to: 1
                        value: root.card.progress || 0
                        Layout.preferredWidth: 180
                    }
                    Text {
                        text: root.card.progressText || ""
                        color: Qt.rgba(1, 1, 1, 0.75)
                        font.pixelSize: 13
                    }
                }
            }

            Row {
                spacing: 8
                Layout.alignment: root.compact ? Qt.AlignLeft : (Qt.AlignRight | Qt.AlignBottom)
                Layout.leftMargin: root.compact ? 0 : 16

                DownloadSplitButton {
                    objectName: "downloadButton"
                    visible: root.card.showsDownloadButton === true
                    title: root.card.downloadTitle || "Download"
                    qualityTitles: root.card.qualityTitles || []
                    selectedIndex: root.card.selectedQuality === undefined ? -1 : root.card.selectedQuality
                    onDownload: root.view.handleEventAction(root.screeningId, "download")
                    onPicked: (index) => root.view.selectQuality(root.screeningId, index)
                }
                Repeater {
                    model: root.card.buttons || []
                    HeroButton {
                        required property var modelData
                        objectName: "cardButton_" + modelData.action
                        text: modelData.title
                        glyph: modelData.glyph
                        isSecondary: modelData.isSecondary
                        onClicked: root.view.handleEventAction(root.screeningId, modelData.action)
                    }
                }
            }
        }

        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.RightButton
            enabled: root.card.hasMenuItem === true
            onClicked: (mouse) => contextMenu.popup()
        }
        Menu {
            id: contextMenu
            MenuItem {
                text: root.card.menuItem ? root.card.menuItem.title : ""
                palette.windowText: "#ff453a"
                onTriggered: root.view.handleEventAction(root.screeningId, root.card.menuItem.action)
            }
        }
    }
}
