// One device of the account: this device or another, its shortened key, and the ways to remove
// it (inline for other devices, the context menu for every one).
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui

ItemDelegate {
    id: row

    required property string key
    required property string shortKey
    required property bool thisDevice
    property bool busy: false
    signal removeRequested(string key)

    leftPadding: Theme.spacing
    rightPadding: Theme.spacing
    topPadding: 8
    bottomPadding: 8
    background: Rectangle { color: row.down ? Theme.separator : "transparent" }

    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: menu.popup()
    }
    Menu {
        id: menu
        MenuItem {
            objectName: "removeDeviceMenuItem"
            text: L10n.string("Remove")
            onTriggered: row.removeRequested(row.key)
        }
    }

    contentItem: RowLayout {
        spacing: Theme.spacing
        VSymbol {
            name: row.thisDevice ? "laptopcomputer" : "desktopcomputer"
            color: row.thisDevice ? Theme.brandOrange : Theme.secondaryText
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: deviceName.text + ", " + row.shortKey
            VText {
                id: deviceName
                text: row.thisDevice ? L10n.string("This Device") : L10n.string("Other Device")
                Layout.fillWidth: true
            }
            VText {
                objectName: "deviceShortKey"
                text: row.shortKey
                color: Theme.secondaryText
                font.family: "monospace"
                font.pixelSize: Theme.captionSize
                Layout.fillWidth: true
            }
        }
        VText {
            visible: row.thisDevice
            objectName: "currentDeviceLabel"
            text: L10n.string("Current")
            color: Theme.secondaryText
        }
        VButton {
            visible: !row.thisDevice
            objectName: "removeDevice"
            text: L10n.string("Remove")
            destructive: true
            enabled: !row.busy
            Accessible.name: L10n.string("Remove %@", [row.shortKey])
            onClicked: row.removeRequested(row.key)
        }
    }
}
