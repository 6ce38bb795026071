pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Screens

// The main window while nobody is signed in.
Rectangle {
    id: root

    required property ContentView view

    color: Qt.rgba(0, 0, 0, 0.4)

    Component.onCompleted: view.watchOptionKey()
    Component.onDestruction: view.stopWatchingOptionKey()

    function submit() {
        if (view.canSignIn)
            view.signIn()
    }

    // Return in a field is not taken by the field: it reaches the screen once, as the press of
    // its default button.
    Keys.onReturnPressed: submit()
    Keys.onEnterPressed: submit()

    ColumnLayout {
        anchors.centerIn: parent
        width: 340
        spacing: 20

        LogoTitle { Layout.alignment: Qt.AlignHCenter }

        ColumnLayout {
            spacing: 10
            Layout.fillWidth: true
            SignInField {
                objectName: "apiURLField"
                visible: root.view.showsAPIURL
                Layout.fillWidth: true
                placeholderText: "API URL"
                text: root.view.api.graphqlURL
                input.onTextEdited: root.view.api.graphqlURL = input.text
            }
            SignInField {
                id: emailField
                objectName: "emailField"
                Layout.fillWidth: true
                placeholderText: "Email"
                text: root.view.email
                input.onTextEdited: root.view.email = input.text
                Component.onCompleted: input.forceActiveFocus()
            }
            SignInField {
                objectName: "passwordField"
                Layout.fillWidth: true
                placeholderText: "Password"
                secure: true
                text: root.view.password
                input.onTextEdited: root.view.password = input.text
            }
        }

        ColumnLayout {
            spacing: 14
            Layout.fillWidth: true
            PlainButton {
                id: signInButton
                objectName: "signInButton"
                text: "Sign In"
                Layout.fillWidth: true
                implicitHeight: 36
                enabled: root.view.canSignIn
                highlighted: true
                palette.button: "#834ff6"
                palette.buttonText: "white"
                palette.highlight: "#834ff6"
                font.pixelSize: 14
                font.weight: Font.DemiBold
                onClicked: root.view.signIn()
            }
            BusyIndicator {
                objectName: "signInBusy"
                visible: root.view.isBusy
                running: visible
                implicitWidth: 24
                implicitHeight: 24
                Layout.alignment: Qt.AlignHCenter
            }
            Loader {
                objectName: "signInBanner"
                active: root.view.hasSignInBanner
                Layout.alignment: Qt.AlignLeft
                sourceComponent: SignInProblemBanner { problem: root.view.signInBanner }
            }
            Column {
                objectName: "webSignInWaiting"
                visible: root.view.webSignInPending
                spacing: 6
                Layout.fillWidth: true
                Label {
                    text: "Waiting for your browser\u2026"
                    opacity: 0.7
                }
                PlainButton {
                    objectName: "cancelWebSignInButton"
                    text: "Cancel"
                    onClicked: root.view.cancelWebSignIn()
                }
            }
        }

        ColumnLayout {
            spacing: 10
            Layout.fillWidth: true
            enabled: !root.view.isBusy
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(1, 1, 1, 0.2) }
                Label { text: "or"; opacity: 0.6; font.pixelSize: 12 }
                Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(1, 1, 1, 0.2) }
            }
            PlainButton {
                objectName: "googleButton"
                text: "Continue with Google"
                Layout.fillWidth: true
                implicitHeight: 36
                onClicked: root.view.signInWith("google")
            }
            PlainButton {
                objectName: "facebookButton"
                text: "Continue with Facebook"
                Layout.fillWidth: true
                implicitHeight: 36
                onClicked: root.view.signInWith("facebook")
            }
        }
    }
}
