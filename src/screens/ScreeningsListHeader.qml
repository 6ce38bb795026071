pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Screens

// Above the cards of the screenings list: the title, the session-expired notice, the loading text.
Item {
    id: part
    // The grid that made this part.
    readonly property ScreeningsGrid grid: GridView.view as ScreeningsGrid
    readonly property ContentView view: grid ? grid.view : null

    width: grid ? grid.width : 0
    implicitHeight: headerColumn.implicitHeight + 24
    ColumnLayout {
        id: headerColumn
        x: (part.grid ? part.grid.sideMargin : 0)
        width: (part.grid ? part.grid.pageWidth : 0)
        spacing: 24

        Label {
            text: "Screenings"
            font.pixelSize: 22
            font.weight: Font.DemiBold
            Accessible.role: Accessible.Heading
        }

        Rectangle {
            objectName: "sessionExpiredNotice"
            visible: (part.view !== null && part.view.isSessionExpired)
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
                    onClicked: part.view.signOut("session_expired")
                }
            }
        }

        ColumnLayout {
            objectName: "loadingScreenings"
            visible: (part.view !== null && !part.view.hasLoadedList)
            Layout.fillWidth: true
            Layout.topMargin: 120
            spacing: 12
            BusyIndicator { running: parent.visible; Layout.alignment: Qt.AlignHCenter }
            Label { text: "Loading screenings\u2026"; opacity: 0.6; Layout.alignment: Qt.AlignHCenter }
        }
    }
}
