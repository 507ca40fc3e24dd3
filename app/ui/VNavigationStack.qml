// A StackView that follows a Router: each route name maps to a Component in `views`, and the
// route's parameters become the pushed page's properties.
import QtQuick
import QtQuick.Controls.Basic
import Veskar.Ui

StackView {
    id: stack

    required property Router router
    property var views: ({})

    function operation() { return Theme.animations ? StackView.PushTransition : StackView.Immediate; }
    function viewFor(name) {
        const view = views[name];
        if (!view) console.warn("VNavigationStack: no view for route", name);
        return view;
    }
    function rebuild() {
        clear(StackView.Immediate);
        for (let i = 0; i < router.depth; ++i)
            push(viewFor(router.routes[i]), router.paramsAt(i), StackView.Immediate);
    }

    Component.onCompleted: rebuild()

    Connections {
        target: stack.router
        function onPushed(name, params) { stack.push(stack.viewFor(name), params, stack.operation()); }
        function onPopped() { stack.pop(Theme.animations ? StackView.PopTransition : StackView.Immediate); }
        function onReplaced(name, params) {
            stack.replace(stack.viewFor(name), params,
                          Theme.animations ? StackView.ReplaceTransition : StackView.Immediate);
        }
        function onWasReset(name, params) { stack.rebuild(); }
    }
}
