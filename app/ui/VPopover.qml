// A small non-modal panel pointing at `anchorItem` (below it, or above when there is no room);
// closes on Escape or a press outside.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Veskar.Ui

Popup {
    id: popover

    property Item anchorItem
    default property alias content: body.data

    parent: anchorItem ? anchorItem : T.Overlay.overlay
    modal: false
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: Theme.spacing
    x: anchorItem ? (anchorItem.width - width) / 2 : 0
    y: anchorItem ? anchorItem.height + 8 : 0
    margins: 8

    background: Rectangle {
        color: Theme.surface
        radius: Theme.radius
        border.width: 1
        border.color: Theme.separator
    }

    contentItem: Item {
        id: body
        implicitWidth: childrenRect.width
        implicitHeight: childrenRect.height
    }
}
