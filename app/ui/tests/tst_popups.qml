// Alerts, sheets and popovers: how each is answered and dismissed.
import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Veskar.Ui

Item {
    id: root
    width: 420
    height: 620

TestCase {
    id: testCase
    name: "Popups"
    when: windowShown

    Component { id: alertComponent; VAlert {} }
    Component { id: sheetComponent; VSheet { title: "Settings"; Item { implicitHeight: 100 } } }
    Component { id: popoverComponent; VPopover { VText { text: "Copied" } } }
    Component { id: anchorComponent; Rectangle { x: 100; y: 100; width: 80; height: 30 } }
    Component { id: spyComponent; SignalSpy {} }

    function openAlert(buttons) {
        const alert = createTemporaryObject(alertComponent, root,
                                            { title: "Disconnect?", message: "<i>m</i>", buttons: buttons });
        const spy = createTemporaryObject(spyComponent, root, { target: alert, signalName: "chosen" });
        alert.open();
        tryCompare(alert, "opened", true);
        return [alert, spy];
    }

    function test_alertAnswer_data() {
        const three = [{ text: "Disconnect", role: "destructive" }, { text: "Keep", role: "default" },
                       { text: "Cancel", role: "cancel" }];
        return [
            { tag: "first button", buttons: three, action: "click", index: 0, expected: [0] },
            { tag: "last button", buttons: three, action: "click", index: 2, expected: [2] },
            { tag: "escape is cancel", buttons: three, action: "escape", expected: [2] },
            { tag: "escape without cancel", buttons: [{ text: "OK", role: "default" }], action: "escape", expected: [] },
        ];
    }

    function test_alertAnswer(data) {
        const [alert, spy] = openAlert(data.buttons);
        if (data.action === "click") {
            const button = findChild(alert.contentItem, "alertButton" + data.index);
            verify(button);
            mouseClick(button);
        } else {
            keyClick(Qt.Key_Escape);
        }
        if (data.expected.length > 0) tryCompare(spy, "count", 1);
        compare(alert.opened, data.expected.length === 0);
        compare(spy.signalArguments.map(a => a[0]), data.expected);
        compare(findChild(alert.contentItem, "alertMessage").text, "<i>m</i>");
    }

    function test_sheetEscape_data() {
        return [
            { tag: "dismissable", dismissable: true, openAfter: false },
            { tag: "not dismissable", dismissable: false, openAfter: true },
        ];
    }

    function test_sheetEscape(data) {
        const sheet = createTemporaryObject(sheetComponent, root, { dismissable: data.dismissable });
        sheet.open();
        tryCompare(sheet, "opened", true);
        compare(findChild(sheet.contentItem, "sheetClose").visible, data.dismissable);
        keyClick(Qt.Key_Escape);
        tryCompare(sheet, "visible", data.openAfter);
    }

    function test_popoverSitsBelowItsAnchorAndClosesOnAPressOutside() {
        const anchor = createTemporaryObject(anchorComponent, root);
        const popover = createTemporaryObject(popoverComponent, root, { anchorItem: anchor });
        popover.open();
        tryCompare(popover, "opened", true);
        const at = popover.contentItem.mapToItem(root, 0, 0);
        verify(at.y > anchor.y + anchor.height, at.y);
        mouseClick(root, 10, 600);
        tryCompare(popover, "visible", false);
    }
}
}
