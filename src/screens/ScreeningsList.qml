pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Screens

// The main window while signed in: the viewer's screenings, then downloads of screenings no
// longer listed.
Item {
    id: root

    required property ContentView view

    focus: true
    Keys.onReturnPressed: view.triggerDefaultAction()
    Keys.onEnterPressed: view.triggerDefaultAction()

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0.08, 0.08, 0.08, 1)
    }
    // The first screening's artwork, drawn into a tiny texture and stretched back over the
    // window: a heavy blur for the price of a few hundred pixels.
    ArtworkImage {
        id: backdrop
        anchors.fill: parent
        url: root.view.backdropURL
        opacity: 0.45
        visible: hasImage
        layer.enabled: true
        layer.smooth: true
        layer.textureSize: "24x16"
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.maximumWidth: 900
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 28
            Layout.rightMargin: 28
            Layout.topMargin: 16
            Layout.bottomMargin: 20
            OrvaneLogo {
                implicitHeight: 22
                color: "white"
            }
            Item { Layout.fillWidth: true }
            PlainButton {
                objectName: "signOutButton"
                text: "Sign Out"
                onClicked: root.view.signOut("user")
            }
        }

        // Cards are made as they scroll into view; the title, the notice and the loading text
        // ride above them and the expired downloads below, so the whole page scrolls as one.
        GridView {
            id: grid
            objectName: "screeningCards"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            activeFocusOnTab: false
            keyNavigationEnabled: false
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            readonly property real pageWidth: Math.min(width - 56, 900)
            readonly property real sideMargin: (width - pageWidth) / 2
            readonly property bool compact: root.view.screenings.count >= 2
            readonly property real cardWidth: compact ? (pageWidth - 20) / 2 : pageWidth
            readonly property real cardHeight: cardWidth * (compact ? 3 / 4 : 9 / 16)

            model: root.view.hasLoadedList ? root.view.screenings : null
            cellWidth: compact ? width / 2 : width
            // Every card of the grid is as tall as the tallest one made so far needs.
            property real tallest: 0
            onWidthChanged: tallest = 0
            cellHeight: Math.max(cardHeight, tallest) + 20
            cacheBuffer: cellHeight

            header: Item {
                width: grid.width
                implicitHeight: headerColumn.implicitHeight + 24
                ColumnLayout {
                    id: headerColumn
                    x: grid.sideMargin
                    width: grid.pageWidth
                    spacing: 24

                    Label {
                        text: "Screenings"
                        font.pixelSize: 22
                        font.weight: Font.DemiBold
                        Accessible.role: Accessible.Heading
                    }

                    Rectangle {
                        objectName: "sessionExpiredNotice"
                        visible: root.view.isSessionExpired
                        Layout.fillWidth: true
                        implicitHeight: noticeRow.implicitHeight + 28
                        radius: 10
                        color: Qt.rgba(1, 0.62, 0.04, 0.15)
                        RowLayout {
                            id: noticeRow
                            anchors.fill: parent
                            anchors.margins: 14
                            spacing: 12
                            SymbolLabel {
                                glyph: "\uF005"
                                tint: "#ff9f0a"
                                text: "Your session has expired. Downloaded screenings still play; sign in again to refresh or download."
                                pixelSize: 13
                                Layout.fillWidth: true
                            }
                            PlainButton {
                                objectName: "signInAgainButton"
                                text: "Sign In Again"
                                onClicked: root.view.signOut("session_expired")
                            }
                        }
                    }

                    ColumnLayout {
                        objectName: "loadingScreenings"
                        visible: !root.view.hasLoadedList
                        Layout.fillWidth: true
                        Layout.topMargin: 120
                        spacing: 12
                        BusyIndicator { running: parent.visible; Layout.alignment: Qt.AlignHCenter }
                        Label { text: "Loading screenings\u2026"; opacity: 0.6; Layout.alignment: Qt.AlignHCenter }
                    }
                }
            }

            delegate: Item {
                id: cell
                required property var model
                required property int index
                width: grid.cellWidth
                height: grid.cellHeight
                ScreeningCard {
                    objectName: "screeningCard"
                    view: root.view
                    card: cell.model
                    compact: grid.compact
                    // Columns meet 20 apart in the middle of the page; the page is centred.
                    x: !grid.compact ? grid.sideMargin : (cell.index % 2 === 0 ? grid.sideMargin : 10)
                    width: grid.cardWidth
                    height: grid.cellHeight - 20
                    onNeededHeightChanged: grid.tallest = Math.max(grid.tallest, neededHeight)
                    Component.onCompleted: grid.tallest = Math.max(grid.tallest, neededHeight)
                }
            }

            footer: Item {
                width: grid.width
                implicitHeight: expired.visible ? expired.implicitHeight + 36 : 28
                ColumnLayout {
                    id: expired
                    objectName: "expiredDownloads"
                    visible: root.view.hasLoadedList && root.view.otherDownloads.count > 0
                    x: grid.sideMargin
                    y: 8
                    width: grid.pageWidth
                    spacing: 10
                    Label {
                        text: "Expired downloads"
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        Accessible.role: Accessible.Heading
                    }
                    Repeater {
                        model: root.view.otherDownloads
                        OtherDownloadRow {
                            view: root.view
                            Layout.fillWidth: true
                        }
                    }
                }
            }
        }
    }

    // A screening named from outside the window (a notification's click) comes into view.
    Connections {
        target: root.view
        function onRevealRequested(id, row) {
            if (row >= 0)
                grid.positionViewAtIndex(row, GridView.Contain)
        }
    }

    Rectangle {
        objectName: "errorBanner"
        visible: root.view.errorMessage.length > 0
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 12
        width: Math.min(errorLabel.implicitWidth + 20, parent.width - 40)
        height: errorLabel.implicitHeight + 20
        radius: 10
        color: Qt.rgba(0.16, 0.16, 0.18, 0.92)
        SymbolLabel {
            id: errorLabel
            x: 10
            y: 10
            glyph: "\uF026"
            tint: "#ff9f0a"
            text: root.view.errorMessage
            pixelSize: 13
            maximumWidth: root.width - 60
        }
    }

    Dialog {
        id: deleteDialog
        objectName: "deleteDialog"
        anchors.centerIn: parent
        modal: true
        // Keys go to the dialog while it is open; Escape closes it, as Cancel does.
        focus: true
        visible: root.view.pendingDeleteTitle.length > 0
        title: root.view.pendingDeleteTitle
        // The safe choice has the keyboard first, with its ring showing: Return keeps the film.
        onOpened: cancelDeleteButton.forceActiveFocus(Qt.TabFocusReason)
        onClosed: root.view.dismissDelete()
        Label {
            objectName: "deleteMessage"
            text: "The downloaded film is removed from this Mac. You can download it again while its screening is listed."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            width: 360
        }
        // The tools of Qt 6.4 do not know DialogButtonBox's role names (the engine does), hence the
        // "qmllint disable type" on each role below.
        footer: DialogButtonBox {
            PlainButton {
                id: cancelDeleteButton
                objectName: "cancelDeleteButton"
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole // qmllint disable type
            }
            PlainButton {
                objectName: "confirmDeleteButton"
                text: "Delete"
                palette.buttonText: "#ff453a"
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole // qmllint disable type
                onClicked: {
                    root.view.confirmDelete()
                    deleteDialog.close()
                }
            }
        }
    }
}
