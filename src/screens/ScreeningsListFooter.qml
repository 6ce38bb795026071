pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvane.Screens

// Below the cards of the screenings list: downloads of screenings no longer listed.
Item {
    id: part
    // The grid that made this part.
    readonly property ScreeningsGrid grid: GridView.view as ScreeningsGrid
    readonly property ContentView view: grid ? grid.view : null

    width: grid ? grid.width : 0
    implicitHeight: expired.visible ? expired.implicitHeight + 36 : 28
    ColumnLayout {
        id: expired
        objectName: "expiredDownloads"
        visible: part.view !== null && part.view.hasLoadedList && part.view.otherDownloads.count > 0
        x: (part.grid ? part.grid.sideMargin : 0)
        y: 8
        width: (part.grid ? part.grid.pageWidth : 0)
        spacing: 10
        Label {
            text: "Expired downloads"
            font.pixelSize: 15
            font.weight: Font.DemiBold
            Accessible.role: Accessible.Heading
        }
        Repeater {
            model: part.view ? part.view.otherDownloads : null
            OtherDownloadRow {
                view: part.view
                Layout.fillWidth: true
            }
        }
    }
}
