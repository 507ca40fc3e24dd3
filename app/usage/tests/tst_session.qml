// The home screen's usage card: which card shows, the live figures and the way to the history.
import QtQuick
import QtTest
import Veskar.Ui
import Veskar.Usage

Item {
    id: root
    width: 420
    height: 300

TestCase {
    name: "Session"
    when: windowShown

    Component { id: card; SessionUsageCard {} }
    SignalSpy { id: opened; signalName: "openHistory" }

    function test_liveCardShowsTotalsAndRates() {
        const model = fixtures.session("connected", [
            { rx: 500, tx: 40, at: 1000 },
            { rx: 2500, tx: 40, at: 1002 }
        ], {});
        const c = createTemporaryObject(card, root, { model: model });
        verify(c.visible);
        compare(findChild(c, "downloadTotal").text, "3 KB");
        compare(findChild(c, "downloadRate").text, "1 KB/s");
        compare(findChild(c, "uploadRate").text, "0 bytes/s");
        compare(findChild(c, "uploadTotal").text, "40 bytes");

        opened.target = c;
        mouseClick(c);
        compare(opened.count, 1);
    }

    function test_whichCard_data() {
        return [
            { tag: "off with upload", phase: "idle", last: { rx: 0, tx: 5 }, visible: true,
              figures: "\u2193 0 bytes  \u2191 5 bytes" },
            { tag: "off with zero counts", phase: "idle", last: { rx: 0, tx: 0 }, visible: false },
            { tag: "off without usage", phase: "failed", last: {}, visible: false },
        ];
    }

    function test_whichCard(data) {
        const c = createTemporaryObject(card, root, { model: fixtures.session(data.phase, [], data.last) });
        compare(c.visible, data.visible);
        if (data.figures)
            compare(findChild(c, "lastSessionFigures").text, data.figures);
    }
}
}
