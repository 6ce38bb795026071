pragma ComponentBehavior: Bound

import QtQuick
import Orvane.Screens

// The main window's content: the sign-in screen or the screenings list.
Item {
    id: root

    required property ContentView view
    readonly property bool showsList: view.isSignedIn

    Component.onCompleted: view.appear()

    Loader {
        anchors.fill: parent
        sourceComponent: root.showsList ? listComponent : signInComponent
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
