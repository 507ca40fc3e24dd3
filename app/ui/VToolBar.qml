// A window's top bar: leading items, the principal item centred in the bar, trailing items.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui

ToolBar {
    id: bar

    property alias leading: leadingRow.data
    property alias principal: principalSlot.data
    property alias trailing: trailingRow.data

    implicitHeight: 52
    padding: Theme.spacing
    background: Rectangle { color: "transparent" }

    contentItem: Item {
        Row {
            id: leadingRow
            spacing: 8
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
        }
        Item {
            id: principalSlot
            objectName: "principal"
            anchors.centerIn: parent
            implicitWidth: childrenRect.width
            implicitHeight: childrenRect.height
            width: implicitWidth
            height: implicitHeight
        }
        Row {
            id: trailingRow
            spacing: 8
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
