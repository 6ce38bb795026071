pragma ComponentBehavior: Bound

import QtQuick
import Orvane.Screens

// The main window's content: a neutral start while the saved session is read, then the sign-in
// screen or the screenings list.
Item {
    id: root

    required property ContentView view
    readonly property bool showsList: view.isSignedIn
    readonly property bool showsStart: view.isRestoringSession && !view.isSignedIn

    Component.onCompleted: view.appear()

    Loader {
        anchors.fill: parent
        sourceComponent: root.showsStart ? startComponent : (root.showsList ? listComponent : signInComponent)
    }
    Component {
        id: startComponent
        Item {
            objectName: "startScreen"
            LogoTitle { anchors.centerIn: parent }
        }
    }
    Component {
        id: signInComponent
        SignInScreen { view: root.view }
    }
    Component {
        id: listComponent
        ScreeningsList { view: root.view }
    }
}
