import QtQuick
import QtTest
import Orvane.Screens

Item {
    id: stage
    width: 480
    height: 320

    Component {
        id: buttonComponent
        DownloadSplitButton { x: 20; y: 20 }
    }

    SignalSpy { id: downloads; signalName: "download" }
    SignalSpy { id: picks; signalName: "picked" }

    TestCase {
        name: "DownloadSplitButton"
        when: windowShown

        function make(titles, selected) {
            const items = titles.map(title => ({ title: title, enabled: true }))
            const button = createTemporaryObject(buttonComponent, stage,
                                                 { qualities: items, selectedIndex: selected })
            downloads.clear(); picks.clear()
            downloads.target = button; picks.target = button
            return button
        }

        function test_singleQualityHasNoChevron() {
            const button = make(["1080p \u00B7 2.5 GB"], 0)
            verify(!findChild(button, "qualityChevron").visible)
            const main = findChild(button, "downloadMainPart")
            // Without a chevron the main part keeps its full trailing inset.
            compare(main.width, main.contentItem.implicitWidth + 44)
            mouseClick(main)
            compare(downloads.count, 1)
        }

        function test_pickingOnlyChangesTheSelection() {
            const button = make(["1080p \u00B7 2.5 GB", "720p \u00B7 1.2 GB"], -1)
            const chevron = findChild(button, "qualityChevron")
            verify(chevron.visible)
            mouseClick(chevron)
            const menu = findChild(button, "qualityMenu")
            tryVerify(() => menu.opened)
            compare(menu.count, 2)
            compare(menu.itemAt(1).text, "720p \u00B7 1.2 GB")
            verify(!menu.itemAt(0).checked && !menu.itemAt(1).checked)
            // Under the chevron, not over it.
            verify(menu.y >= chevron.height)
            menu.itemAt(1).triggered()
            compare(picks.count, 1)
            compare(picks.signalArguments[0][0], 1)
            compare(downloads.count, 0)
            // A menu still on its way out would take the next test's clicks.
            menu.close()
            tryVerify(() => !menu.visible)
        }

        function test_checkMarkFollowsTheSelection() {
            const button = make(["1080p", "720p", "480p"], 2)
            mouseClick(findChild(button, "qualityChevron"))
            const menu = findChild(button, "qualityMenu")
            tryVerify(() => menu.opened)
            verify(!menu.itemAt(0).checked && !menu.itemAt(1).checked && menu.itemAt(2).checked)
            menu.close()
            tryVerify(() => !menu.visible)
        }

        function test_repickingKeepsTheCheckMark() {
            const button = make(["1080p", "720p"], 1)
            picks.target = null
            button.picked.connect(index => button.selectedIndex = index)
            mouseClick(findChild(button, "qualityChevron"))
            const menu = findChild(button, "qualityMenu")
            tryVerify(() => menu.opened)
            tryVerify(() => menu.itemAt(1).height > 0)
            // Clicking the selected quality again picks it again; its mark stays.
            mouseClick(menu.itemAt(1))
            tryVerify(() => !menu.visible)
            compare(button.selectedIndex, 1)
            mouseClick(findChild(button, "qualityChevron"))
            tryVerify(() => menu.opened)
            verify(menu.itemAt(1).checked)
            verify(!menu.itemAt(0).checked)
            menu.close()
            tryVerify(() => !menu.visible)
        }

        function test_keyboardOpensTheMenuAndDownloads() {
            const button = make(["1080p", "720p"], 0)
            const main = findChild(button, "downloadMainPart")
            main.forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Space)
            compare(downloads.count, 1)
            keyClick(Qt.Key_Tab)
            const chevron = findChild(button, "qualityChevron")
            verify(chevron.activeFocus)
            keyClick(Qt.Key_Return)
            const menu = findChild(button, "qualityMenu")
            tryVerify(() => menu.opened)
            menu.close()
            tryVerify(() => !menu.visible)
        }

        function test_disabledQualityCannotBePicked() {
            const button = createTemporaryObject(buttonComponent, stage, {
                qualities: [{ title: "1080p \u00B7 won't fit", enabled: false }, { title: "720p", enabled: true }],
                selectedIndex: 1 })
            mouseClick(findChild(button, "qualityChevron"))
            const menu = findChild(button, "qualityMenu")
            tryVerify(() => menu.opened)
            verify(!menu.itemAt(0).enabled)
            menu.close()
            tryVerify(() => !menu.visible)
        }

        function test_draggingOffRestoresTheButton() {
            const button = make(["1080p"], 0)
            const main = findChild(button, "downloadMainPart")
            tryVerify(() => main.width > 0 && main.height > 0)
            waitForRendering(button)
            mousePress(main, main.width / 2, main.height / 2)
            tryVerify(() => button.isPressed)
            mouseMove(main, main.width + 120, main.height + 80)
            tryVerify(() => !button.isPressed)
            tryCompare(button, "opacity", 1)
            compare(button.scale, 1)
            mouseRelease(main, main.width + 120, main.height + 80)
            compare(downloads.count, 0)
        }

        function test_pressDimsAndShrinks() {
            const button = make(["1080p"], 0)
            const main = findChild(button, "downloadMainPart")
            // Laid out and drawn before the press, so the press lands on it even on a busy machine.
            tryVerify(() => main.width > 0 && main.height > 0)
            waitForRendering(button)
            mouseMove(main, main.width / 2, main.height / 2)
            mousePress(main, main.width / 2, main.height / 2)
            tryVerify(() => button.isPressed)
            tryCompare(button, "opacity", 0.75)
            verify(button.scale < 1)
            mouseRelease(main, main.width / 2, main.height / 2)
            tryCompare(button, "opacity", 1)
        }
    }
}
