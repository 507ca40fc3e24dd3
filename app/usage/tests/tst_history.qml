// The history screen as the user works it: picking a day in the chart and clearing the history.
import QtQuick
import QtTest
import Veskar.Ui
import Veskar.Usage

Item {
    id: root
    width: 440
    height: 720

TestCase {
    name: "History"
    when: windowShown

    Component { id: screen; UsageHistoryContent {} }

    // 2018-11-04 20:00 in São Paulo, whose clocks skipped that day's midnight.
    readonly property double now: 1541372400
    readonly property var days: [
        { day: "2018-11-04", rx: 5, tx: 7 },
        { day: "2018-11-03", rx: 2000, tx: 1000 },
        { day: "2018-10-20", rx: 300000, tx: 0 }
    ]

    function make() {
        const model = fixtures.history(days, now, "America/Sao_Paulo");
        return createTemporaryObject(screen, root, { model: model, width: root.width, height: root.height });
    }

    function test_clickingABarSelectsItsDayAndFadesTheOthers() {
        const s = make();
        const chart = findChild(s, "usageBarChart");
        const title = findChild(s, "usageHeaderTitle");
        const amount = findChild(s, "usageHeaderAmount");
        compare(title.text, "Total");
        compare(amount.text, "303 KB");
        compare(chart.bars.length, 30);
        compare(chart.barOpacity(0), 1);

        const last = chart.barCenter(29);
        mouseClick(chart, last.x, last.y);
        compare(chart.selectedIndex, 29);
        compare(title.text, "Sunday, Nov 4");
        compare(amount.text, "12 bytes");
        compare(chart.barOpacity(29), 1);
        for (const i of [0, 14, 28])
            compare(chart.barOpacity(i), 0.35);

        const before = chart.barCenter(28);
        mouseClick(chart, before.x, before.y);
        compare(title.text, "Saturday, Nov 3");
        compare(amount.text, "3 KB");
    }

    function test_eachOpeningStartsWithoutAPick() {
        const model = fixtures.history(days, now, "America/Sao_Paulo");
        const first = screen.createObject(root, { model: model, width: root.width, height: root.height });
        const chart = findChild(first, "usageBarChart");
        const day = chart.barCenter(29);
        mouseClick(chart, day.x, day.y);
        compare(model.selectedIndex, 29);
        first.destroy();
        wait(0);

        const again = createTemporaryObject(screen, root, { model: model, width: root.width, height: root.height });
        compare(model.selectedIndex, -1);
        compare(findChild(again, "usageHeaderTitle").text, "Total");
        compare(findChild(again, "usageBarChart").barOpacity(0), 1);
    }

    function test_eachBarIsReadWithItsDayAndAmount() {
        const s = make();
        const bar = (index, direction) => findChild(s, "usageBar." + index + "." + direction);
        compare(bar(29, "download").Accessible.name, "November 4");
        compare(bar(29, "download").Accessible.description, "5 bytes downloaded");
        compare(bar(29, "upload").Accessible.description, "7 bytes uploaded");
        compare(bar(14, "download").Accessible.name, "October 20");
        compare(bar(14, "download").Accessible.description, "300 KB downloaded");
        compare(bar(14, "upload").Accessible.description, "0 bytes uploaded");
        // Over its painted column.
        const column = findChild(s, "usageBarChart").columnRect(29);
        const item = bar(29, "download");
        const centre = item.mapToItem(findChild(s, "usageBarChart"), item.width / 2, item.height / 2);
        verify(centre.x > column.x && centre.x < column.x + column.width);
    }

    function test_clearingAsksFirstThenShowsNoUsage() {
        const s = make();
        const empty = findChild(s, "usageEmpty");
        verify(!empty.visible);
        const chart = findChild(s, "usageBarChart");
        const day = chart.barCenter(29);
        mouseClick(chart, day.x, day.y);

        const answers = [{ button: 1, cleared: false }, { button: 0, cleared: true }];
        for (const answer of answers) {
            mouseClick(findChild(s, "clearUsageHistory"));
            tryVerify(() => s.confirmClear.opened);
            mouseClick(findChild(s.confirmClear.contentItem, "alertButton" + answer.button));
            tryVerify(() => !s.confirmClear.visible);
            compare(empty.visible, answer.cleared);
        }
        compare(s.model.selectedIndex, -1);
    }
}
}
