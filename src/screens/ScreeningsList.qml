pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Orvane.Screens

// The main window while signed in: the viewer's screenings, then downloads of screenings no
// longer listed.
Item {
    id: root

    required property ContentView view
    readonly property var ids: view.listedIds
    readonly property var otherIds: view.otherDownloadIds

    focus: true
    Keys.onReturnPressed: view.triggerDefaultAction()
    Keys.onEnterPressed: view.triggerDefaultAction()

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0.08, 0.08, 0.08, 1)
    }
    ArtworkImage {
        id: backdrop
        anchors.fill: parent
        url: root.view.backdropURL
        visible: false
    }
    FastBlur {
        anchors.fill: parent
        source: backdrop
        radius: 80
        opacity: 0.45
        visible: backdrop.hasImage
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
            Button {
                objectName: "signOutButton"
                text: "Sign Out"
                onClicked: root.view.signOut("user")
            }
        }

        ScrollView {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            ScrollBar.vertical.policy: ScrollBar.AsNeeded
            contentWidth: availableWidth

            Item {
                width: scroller.availableWidth
                implicitHeight: column.implicitHeight + 28

                ColumnLayout {
                    id: column
                    width: Math.min(parent.width - 56, 900)
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 24

                    Label {
                        text: "Screenings"
                        font.pixelSize: 22
                        font.weight: Font.DemiBold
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
                                wraps: true
                                maximumWidth: noticeRow.width - 140
                                pixelSize: 13
                                Layout.fillWidth: true
                            }
                            Button {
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

                    GridLayout {
                        objectName: "screeningCards"
                        visible: root.view.hasLoadedList
                        Layout.fillWidth: true
                        columns: root.ids.length < 2 ? 1 : 2
                        rowSpacing: 20
                        columnSpacing: 20
                        Repeater {
                            model: root.view.hasLoadedList ? root.ids : []
                            ScreeningCard {
                                required property string modelData
                                view: root.view
                                screeningId: modelData
                                compact: root.ids.length >= 2
                                Layout.fillWidth: true
                                Layout.minimumWidth: 10
                                Layout.alignment: Qt.AlignTop
                                Layout.preferredWidth: 10
                            }
                        }
                    }

                    ColumnLayout {
                        objectName: "expiredDownloads"
                        visible: root.view.hasLoadedList && root.otherIds.length > 0
                        Layout.fillWidth: true
                        Layout.topMargin: 8
                        spacing: 10
                        Label { text: "Expired downloads"; font.pixelSize: 15; font.weight: Font.DemiBold }
                        Repeater {
                            model: root.otherIds
                            OtherDownloadRow {
                                required property string modelData
                                view: root.view
                                rentalId: modelData
                                Layout.fillWidth: true
                            }
                        }
                    }
                }
            }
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
            wraps: true
            maximumWidth: root.width - 60
        }
    }

    Dialog {
        id: deleteDialog
        objectName: "deleteDialog"
        anchors.centerIn: parent
        modal: true
        visible: root.view.pendingDeleteTitle.length > 0
        title: root.view.pendingDeleteTitle
        onClosed: root.view.dismissDelete()
        Label {
            text: "The downloaded film is removed from this Mac. You can download it again while its screening is listed."
            wrapMode: Text.Wrap
            width: 360
        }
        // The tools of Qt 6.4 do not know DialogButtonBox's role names (the engine does), hence the
        // "qmllint disable type" on each role below.
        footer: DialogButtonBox {
            Button {
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole // qmllint disable type
            }
            Button {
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
