// An info button that opens a popover with a heading and one message, 300 wide, growing in
// height only.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui

ToolButton {
    id: button

    property string title
    property string accessibilityLabel
    property string message
    readonly property bool shown: popover.opened

    implicitWidth: 28
    implicitHeight: 28
    Accessible.name: button.accessibilityLabel
    onClicked: popover.open()
    contentItem: VSymbol { name: "info.circle"; size: 20; color: Theme.brandOrange }
    background: Item {}

    VPopover {
        id: popover
        objectName: "infoPopover"
        anchorItem: button

        ColumnLayout {
            width: 300 - 2 * Theme.spacing
            spacing: 8
            VText {
                objectName: "infoTitle"
                text: button.title
                font.weight: Font.DemiBold
                Layout.fillWidth: true
            }
            VText {
                objectName: "infoMessage"
                text: button.message
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
        }
    }
}
