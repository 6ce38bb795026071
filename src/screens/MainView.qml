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

    Item {
        objectName: "startScreen"
        anchors.fill: parent
        visible: root.showsStart
        LogoTitle { anchors.centerIn: parent }
    }

    // The face is loaded by its file so that it takes the view as it is made.
    Loader {
        id: face
        anchors.fill: parent
        readonly property string page: root.showsStart ? "" : (root.showsList ? "ScreeningsList.qml" : "SignInScreen.qml")
        function show() {
            if (page.length === 0)
                source = ""
            else
                setSource(page, { view: root.view })
        }
        onPageChanged: show()
        Component.onCompleted: show()
    }
}
