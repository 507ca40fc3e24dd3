// Buttons, symbols, rows, switches and the brand mark.
import QtQuick
import QtTest
import Veskar.Ui

Item {
    id: root
    width: 420
    height: 300

TestCase {
    id: testCase
    name: "Controls"
    when: windowShown

    Component { id: button; VButton { text: "Connect" } }
    Component { id: symbol; VSymbol {} }
    Component { id: row; VRow {} }
    Component { id: logo; VBrandLogo {} }
    Component { id: toggle; VSwitch {} }
    Component { id: search; VSearchField { width: 300 } }
    Component {
        id: toolbar
        VToolBar {
            width: 400
            principal: VBrandToolbarLogo {}
            trailing: VButton { objectName: "settingsButton"; symbol: "gearshape" }
        }
    }

    function test_buttonFill_data() {
        return [
            { tag: "prominent", props: { prominent: true }, fill: Theme.brandOrange, label: Theme.onAccent },
            { tag: "prominent destructive", props: { prominent: true, destructive: true }, fill: Theme.danger, label: Theme.onAccent },
            { tag: "prominent tinted", props: { prominent: true, tint: "#123456" }, fill: "#123456", label: Theme.onAccent },
            { tag: "plain", props: {}, fill: "transparent", label: Theme.brandOrange },
        ];
    }

    function test_buttonFill(data) {
        const b = createTemporaryObject(button, root, data.props);
        verify(Qt.colorEqual(b.background.color, data.fill), b.background.color);
        verify(Qt.colorEqual(findChild(b, "buttonLabel").color, data.label));
        let clicks = 0;
        b.clicked.connect(() => ++clicks);
        mouseClick(b);
        compare(clicks, 1);
    }

    function test_symbolSource_data() {
        return [
            { tag: "known", name: "lock.fill", path: "/lock.fill" },
            { tag: "unknown", name: "no.such.symbol", path: "/no.such.symbol" },
            { tag: "none", name: "", path: "" },
        ];
    }

    function test_symbolSource(data) {
        const s = createTemporaryObject(symbol, root, { name: data.name, color: "#ff0000", size: 24 });
        const source = s.source.toString();
        if (data.path.length === 0) {
            compare(source, "");
            return;
        }
        verify(source.startsWith("image://symbol" + data.path), source);
        verify(source.indexOf("ff0000") > 0, source);
        tryCompare(s, "status", Image.Ready);
        compare(s.implicitWidth, 24);
    }

    function test_rowShowsOutsideTextLiterally() {
        const r = createTemporaryObject(row, root, { title: "<b>x</b>", subtitle: "<img src=x>", width: 400 });
        compare(findChild(r, "rowTitle").text, "<b>x</b>");
        compare(findChild(r, "rowTitle").textFormat, Text.PlainText);
        compare(findChild(r, "rowSubtitle").textFormat, Text.PlainText);
    }

    function test_brandMarkMeasures_data() {
        return [{ tag: "18", height: 18 }, { tag: "36", height: 36 }];
    }

    function test_brandMarkMeasures(data) {
        const l = createTemporaryObject(logo, root, { markHeight: data.height });
        const mark = findChild(l, "brandMark");
        const name = findChild(l, "brandName");
        compare(mark.height, data.height);
        fuzzyCompare(l.spacing, 0.3 * data.height, 1e-9);
        fuzzyCompare(name.font.pixelSize, Math.round(0.8 * data.height), 1);
        compare(name.text, "VESKAR");
        compare(name.font.weight, Font.Bold);
        compare(l.Accessible.name, "VESKAR");
    }

    function test_switchTogglesOnClick() {
        const t = createTemporaryObject(toggle, root);
        compare(t.checked, false);
        mouseClick(t);
        compare(t.checked, true);
        verify(Qt.colorEqual(t.indicator.color, Theme.brandOrange));
    }

    function test_searchFieldClears() {
        const f = createTemporaryObject(search, root, { text: "sto" });
        const clear = findChild(f, "clearSearch");
        verify(clear.visible);
        mouseClick(clear);
        compare(f.text, "");
        verify(!clear.visible);
    }

    function test_toolbarCentresItsPrincipalItem() {
        const t = createTemporaryObject(toolbar, root);
        const principal = findChild(t, "principal");
        const logo = findChild(t, "toolbarBrandLogo");
        const centre = principal.mapToItem(t, principal.width / 2, 0).x;
        fuzzyCompare(centre, t.width / 2, 1);
        compare(logo.x, 4);
        compare(principal.width, logo.width + 8);
        const settings = findChild(t, "settingsButton");
        fuzzyCompare(settings.mapToItem(t, settings.width, 0).x, t.width - t.rightPadding, 1);
    }
}
}
