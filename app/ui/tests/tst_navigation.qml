// VNavigationStack follows its Router: pages, their parameters, and every stack operation.
import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Veskar.Ui

Item {
    id: root
    width: 400
    height: 400

TestCase {
    id: testCase
    name: "VNavigationStack"
    when: windowShown

    Component { id: routePage; Item { property string route; property string relayId; objectName: route } }
    Component { id: homePage; Item { objectName: "home" } }
    Component {
        id: stackComponent
        VNavigationStack {
            anchors.fill: parent
            views: ({ "home": homePage, "locations": routePage, "relay": routePage })
        }
    }
    Component { id: routerComponent; Router {} }

    function pages(stack) {
        const names = [];
        for (let i = 0; i < stack.depth; ++i) names.push(stack.get(i, StackView.ForceLoad).objectName);
        return names;
    }

    function test_followsTheRouter_data() {
        return [
            { tag: "push", ops: [["push", "locations", { route: "locations" }]], expected: ["home", "locations"] },
            { tag: "push then pop", ops: [["push", "locations", { route: "locations" }], ["pop"]], expected: ["home"] },
            { tag: "root is never popped", ops: [["pop"], ["pop"]], expected: ["home"] },
            { tag: "replace the top", ops: [["push", "locations", { route: "locations" }],
                                            ["replace", "relay", { route: "relay" }]], expected: ["home", "relay"] },
            { tag: "reset", ops: [["push", "locations", { route: "locations" }],
                                  ["reset", "relay", { route: "relay" }]], expected: ["relay"] },
        ];
    }

    function test_followsTheRouter(data) {
        const router = createTemporaryObject(routerComponent, root);
        router.push("home");
        const stack = createTemporaryObject(stackComponent, root, { router: router });
        verify(stack);
        compare(pages(stack), ["home"]);
        for (const op of data.ops) {
            if (op[0] === "push") router.push(op[1], op[2]);
            else if (op[0] === "pop") router.pop();
            else if (op[0] === "replace") router.replace(op[1], op[2]);
            else if (op[0] === "reset") router.reset(op[1], op[2]);
        }
        compare(pages(stack), data.expected);
        compare(stack.depth, router.depth);
        compare(stack.currentItem.objectName, router.current);
    }

    function test_parametersBecomePageProperties() {
        const router = createTemporaryObject(routerComponent, root);
        router.push("home");
        router.push("relay", { route: "relay", relayId: "<b>se-sto-2</b>" });
        // A stack made after the routes shows them all.
        const stack = createTemporaryObject(stackComponent, root, { router: router });
        compare(pages(stack), ["home", "relay"]);
        compare(stack.currentItem.relayId, "<b>se-sto-2</b>");
    }
}
}
