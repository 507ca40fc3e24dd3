// The picker's list in Qt Quick: a favourite marked through the right-click menu and through the
// leading swipe, a click reported as the choice, and the empty search.
import QtQuick
import QtTest
import Veskar.Ui
import Veskar.Locations

Item {
    id: root
    width: 400
    height: 640

TestCase {
    name: "Picker"
    when: windowShown

    Component { id: content; LocationPickerContent { anchors.fill: parent } }

    function picker() {
        return createTemporaryObject(content, root, { model: fixtures.picker() })
    }

    function row(p, name) {
        let found = null
        tryVerify(() => { found = findChild(p, name); return found !== null && found.visible })
        return found
    }

    function test_favouriteThroughTheRightClickMenu() {
        const p = picker()
        const r = row(p, "locationRow.sg-sgp-1")
        verify(!r.favorite)
        mouseClick(r, r.width / 2, r.height / 2, Qt.RightButton)
        tryVerify(() => r.menu.opened)
        compare(r.menu.itemAt(1).text, "Add to Favorites")
        mouseClick(r.menu.itemAt(1))
        compare(fixtures.favorites(), ["sg-sgp-1"])
        // The list follows the store: a Favorites section now leads with the relay, starred.
        const starred = row(p, "locationRow.sg-sgp-1")
        verify(starred.favorite)
        compare(starred.subtitle, "Singapore")

        mouseClick(starred, starred.width / 2, starred.height / 2, Qt.RightButton)
        tryVerify(() => starred.menu.opened)
        compare(starred.menu.itemAt(1).text, "Remove from Favorites")
        mouseClick(starred.menu.itemAt(1))
        compare(fixtures.favorites(), [])
    }

    function test_favouriteThroughTheSwipe() {
        const p = picker()
        const r = row(p, "locationRow.jp-tyo-1")
        verify(!r.favorite)
        // A full swipe from the leading edge performs the action.
        mouseDrag(r, 5, r.height / 2, r.width - 10, 0)
        tryVerify(() => fixtures.favorites().length === 1)
        compare(fixtures.favorites(), ["jp-tyo-1"])
        const starred = row(p, "locationRow.jp-tyo-1")
        verify(starred.favorite)
        mouseDrag(starred, 5, starred.height / 2, starred.width - 10, 0)
        tryVerify(() => fixtures.favorites().length === 0)
    }

    function test_clickChoosesAndSearchCanFindNothing() {
        const p = picker()
        mouseClick(row(p, "fastestLocationRow"))
        compare(fixtures.chosen(), [""])
        mouseClick(row(p, "locationRow.jp-tyo-1"))
        compare(fixtures.chosen(), ["", "jp-tyo-1"])

        const search = findChild(p, "locationSearchField")
        search.text = "sto"
        verify(row(p, "locationRow.se-sto-1"))
        compare(findChild(p, "emptyText").visible, false)
        search.text = "atlantis"
        tryCompare(findChild(p, "emptyText"), "text", "No Results")
        verify(findChild(p, "emptyText").visible)
    }
}
}
