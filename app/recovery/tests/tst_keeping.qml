// The QR popover and the recovery sheet as the account screens use them.
import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Veskar.Ui
import Veskar.Recovery

Item {
    id: root
    width: 600
    height: 800

TestCase {
    name: "Keeping"
    when: windowShown

    Component { id: reveal; AccountQRReveal {} }
    Component { id: sheetButton; RecoverySheetButton {} }

    function test_reveal_data() {
        return [
            { tag: "number", number: "1234 5678 1234 5678", code: true },
            { tag: "not a number", number: "1234", code: false },
        ];
    }

    function test_reveal(data) {
        const r = createTemporaryObject(reveal, root, { number: data.number });
        const popover = findChild(r, "accountQRPopover");
        verify(!popover.visible);
        mouseClick(findChild(r, "showQRCodeButton"));
        verify(r.shown);
        tryVerify(() => popover.opened);
        const code = findChild(popover.contentItem, "accountQRCode");
        verify(code !== null);
        compare(code.hasCode, data.code);
        compare(code.width, 200);
        keyClick(Qt.Key_Escape);
        tryVerify(() => !popover.visible);
        verify(!r.shown);
    }

    function test_revealHidesWhenTheApplicationStopsBeingActive() {
        const r = createTemporaryObject(reveal, root, { number: "1234567812345678", active: true });
        const popover = findChild(r, "accountQRPopover");
        mouseClick(findChild(r, "showQRCodeButton"));
        tryVerify(() => popover.opened);
        r.active = false;
        verify(!r.shown);
        tryVerify(() => !popover.visible);
        r.active = true;
        verify(!r.shown);
        verify(!popover.visible);
    }

    function test_sheetWritesItsFileAndOffersSaveAndPrint() {
        const b = createTemporaryObject(sheetButton, root, { number: "1234567812345678" });
        mouseClick(findChild(b, "recoverySheetButton"));
        verify(b.presented);
        tryVerify(() => !!b.content);
        const sheet = b.content;
        const document = sheet.document;
        tryVerify(() => document.hasFile);
        verify(document.file.toString().endsWith("/RecoverySheet/VESKAR recovery sheet.pdf"),
               document.file);
        verify(findChild(sheet, "recoverySheetPrint").visible);
        verify(findChild(sheet, "recoverySheetSave").visible);
        mouseClick(findChild(sheet, "recoverySheetDone"));
        verify(!b.presented);
        verify(!b.content);
    }
}
}
