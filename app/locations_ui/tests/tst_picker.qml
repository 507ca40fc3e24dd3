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
    // Short enough that the list scrolls.
    Component { id: shortContent; LocationPickerContent { width: 400; height: 300 } }

    function picker() {
        return createTemporaryObject(content, root, { model: fixtures.picker() })
    }

    // The visible row of that name (and state): a row whose favourite mark changed is a new one.
    function row(p, name, wanted) {
        let found = null
        tryVerify(() => {
            found = findChild(p, name)
            return found !== null && found.visible && (!wanted || wanted(found))
        })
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
        verify(row(p, "locationRow.sg-sgp-1", (found) => found.favorite))
        const starred = row(p, "favoriteRow.sg-sgp-1")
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
        const starred = row(p, "locationRow.jp-tyo-1", (found) => found.favorite)
        compare(starred.swipe.position, 0)
        mouseDrag(starred, 5, starred.height / 2, starred.width - 10, 0)
        tryVerify(() => fixtures.favorites().length === 0)
    }

    function test_listKeepsItsPlaceAcrossResultsAndOpenedCountries() {
        const p = createTemporaryObject(shortContent, root, { model: fixtures.picker() })
        const list = findChild(p, "locationList")
        // At the end of the list, where the United States' header is.
        tryVerify(() => list.contentHeight > list.height + 100)
        list.contentY = list.contentHeight - list.height
        const place = list.contentY
        const top = list.itemAt(10, place + 1)
        verify(top)

        fixtures.measured("se-sto-1", 95)
        compare(list.contentY, place, "a latency result")
        compare(list.itemAt(10, place + 1), top)

        // Opening the country adds its relays below its header.
        const us = row(p, "countryRow.US")
        mouseClick(us)
        verify(row(p, "locationRow.us-nyc-1"))
        compare(list.contentY, place, "a country opened")
        compare(list.itemAt(10, place + 1), top)
        mouseClick(us)
        tryVerify(() => findChild(p, "locationRow.us-nyc-1") === null)
        compare(list.contentY, place, "a country closed")
    }

    function test_openMenuStaysOpenAcrossAResult() {
        const p = picker()
        const r = row(p, "locationRow.jp-tyo-1")
        mouseClick(r, r.width / 2, r.height / 2, Qt.RightButton)
        tryVerify(() => r.menu.opened)
        fixtures.measured("jp-tyo-1", 150)
        fixtures.measured("se-sto-1", 20)
        verify(r.menu.opened)
        compare(findChild(r, "metricsBadge").text, "150 ms")
        r.menu.close()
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
