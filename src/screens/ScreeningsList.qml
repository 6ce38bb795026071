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

        // The title, the notice and the loading text ride above the cards and the expired
        // downloads below, so the whole page scrolls as one.
        ScreeningsGrid {
            id: grid
            objectName: "screeningCards"
            view: root.view
            Layout.fillWidth: true
            Layout.fillHeight: true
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
