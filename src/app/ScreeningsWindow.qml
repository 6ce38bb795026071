import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.App
import Orvane.Screens

// The main window: the screenings and their downloads.
ApplicationWindow {
    id: window

    required property OrvaneApp app

    title: app.appName
    width: 960
    height: 680
    minimumWidth: 760
    minimumHeight: 560
    color: "#17151c"
    palette.window: "#17151c"
    palette.windowText: "#f2f0f7"
    palette.base: "#211e28"
    palette.text: "#f2f0f7"
    palette.button: "#2b2734"
    palette.buttonText: "#f2f0f7"
    palette.highlight: "#7b4dff"
    palette.highlightedText: "#ffffff"

    menuBar: AppMenuBar {
        app: window.app
        onAboutRequested: aboutDialog.open()
    }

    // Made by the application with its service, download manager and player controller.
    required property ContentView contentView

    Connections {
        target: window.app
        function onCallbackURLReceived(url) { window.contentView.handleCallback(url) }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        MainView {
            id: content
            objectName: "screeningsContent"
            Layout.fillWidth: true
            Layout.fillHeight: true
            view: window.contentView
            // The refresh command reaches the list only while the list is shown.
            onShowsListChanged: window.publishRefresh()
            Component.onCompleted: window.publishRefresh()
        }

        // A strip of its own under both screens, so the version never covers a card.
        Item {
            objectName: "windowFooter"
            Layout.fillWidth: true
            implicitHeight: Math.max(versionLabel.implicitHeight, devBadge.height) + 14

            Rectangle {
                id: devBadge
                objectName: "devBadge"
                visible: window.app.badgeLabel.length > 0
                anchors.left: parent.left
                anchors.leftMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                width: badgeText.implicitWidth + 12
                height: badgeText.implicitHeight + 4
                radius: height / 2
                color: "#e53935"
                Label {
                    id: badgeText
                    anchors.centerIn: parent
                    text: window.app.badgeLabel
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    font.bold: true
                    color: "white"
                }
            }

            TextEdit {
                id: versionLabel
                objectName: "versionLabel"
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, parent.width - (devBadge.visible ? devBadge.width + 30 : 20))
                horizontalAlignment: TextEdit.AlignRight
                text: window.app.versionLabel
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                activeFocusOnPress: false
                wrapMode: TextEdit.Wrap
                font.pixelSize: 11
                color: window.palette.windowText
                selectionColor: window.palette.highlight
                opacity: 0.5
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }

    function publishRefresh() {
        app.commands.publishRefresh(content, content.showsList ? function() { window.contentView.refresh() } : null)
    }

    // The result of an update check: up to date, a newer version with its notes and a way to
    // its download page, or the check failed.
    Dialog {
        id: updateDialog
        objectName: "updateDialog"
        anchors.centerIn: parent
        width: Math.min(parent.width - 80, 480)
        modal: true
        title: window.app.checkForUpdates.resultTitle
        visible: window.app.checkForUpdates.resultShown
        onClosed: window.app.checkForUpdates.dismissResult()

        ColumnLayout {
            anchors.fill: parent
            spacing: 12
            Label {
                objectName: "updateMessage"
                Layout.fillWidth: true
                text: window.app.checkForUpdates.resultMessage
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
            }
            ScrollView {
                visible: window.app.checkForUpdates.releaseNotes.length > 0
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(notes.implicitHeight, 220)
                Label {
                    id: notes
                    objectName: "releaseNotes"
                    width: updateDialog.availableWidth
                    text: window.app.checkForUpdates.releaseNotes
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    opacity: 0.8
                }
            }
        }

        // The tools of Qt 6.4 do not know DialogButtonBox's role names (the engine does), hence the
        // "qmllint disable type" on each role below.
        footer: DialogButtonBox {
            Button {
                objectName: "openDownloadPageButton"
                visible: String(window.app.checkForUpdates.downloadPage).length > 0
                text: "Open Download Page"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole // qmllint disable type
                onClicked: window.app.checkForUpdates.openDownloadPage()
            }
            Button {
                objectName: "closeUpdateButton"
                text: String(window.app.checkForUpdates.downloadPage).length > 0 ? "Not Now" : "OK"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole // qmllint disable type
            }
        }
    }

    Dialog {
        id: aboutDialog
        anchors.centerIn: parent
        modal: true
        title: window.app.appName
        standardButtons: Dialog.Ok
        Label { text: window.app.versionLabel; textFormat: Text.PlainText }
    }
}
