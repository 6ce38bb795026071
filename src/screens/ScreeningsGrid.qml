pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import Orvane.Screens

// The scrolling page of the screenings list: the title, the notice and the loading text above the
// cards, the expired downloads below them. Cards are made as they scroll into view.
GridView {
    id: grid

    required property ContentView view

    clip: true
    activeFocusOnTab: false
    keyNavigationEnabled: false
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    readonly property real pageWidth: Math.min(width - 56, 900)
    readonly property real sideMargin: (width - pageWidth) / 2
    readonly property bool compact: grid.view.screenings.count >= 2
    readonly property real cardWidth: compact ? (pageWidth - 20) / 2 : pageWidth
    readonly property real cardHeight: cardWidth * (compact ? 3 / 4 : 9 / 16)

    model: grid.view.hasLoadedList ? grid.view.screenings : null
    cellWidth: compact ? width / 2 : width
    // Every card of the grid is as tall as the tallest one made so far needs.
    property real tallest: 0
    onWidthChanged: tallest = 0
    cellHeight: Math.max(cardHeight, tallest) + 20
    cacheBuffer: cellHeight

    // Made from files of their own: Qt 6.4 makes no header or footer from an inline component of
    // a file whose components are bound to it, and says nothing.
    header: Qt.createComponent("ScreeningsListHeader.qml")
    footer: Qt.createComponent("ScreeningsListFooter.qml")

    delegate: Item {
        id: cell
        required property var model
        required property int index
        width: grid.cellWidth
        height: grid.cellHeight
        ScreeningCard {
            objectName: "screeningCard"
            view: grid.view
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
}
