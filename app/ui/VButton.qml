// The application's button: plain (bordered) or prominent (filled with the tint, brand orange by
// default); an optional leading symbol.
import QtQuick
import QtQuick.Controls.Basic
import Veskar.Ui

Button {
    id: control

    property bool prominent: false
    property bool destructive: false
    property color tint: destructive ? Theme.danger : Theme.brandOrange
    property string symbol

    implicitHeight: 36
    leftPadding: 16
    rightPadding: 16
    font.family: Theme.fontFamily
    font.pixelSize: Theme.fontSize
    font.weight: prominent ? Font.DemiBold : Font.Medium
    opacity: enabled ? 1 : 0.45

    // The symbol and the label, centred in whatever width the button is given.
    contentItem: Item {
        implicitWidth: content.implicitWidth
        implicitHeight: content.implicitHeight

        Row {
            id: content
            anchors.centerIn: parent
            spacing: 6
            layoutDirection: control.mirrored ? Qt.RightToLeft : Qt.LeftToRight

            VSymbol {
                visible: control.symbol.length > 0
                name: control.symbol
                size: 16
                color: label.color
                anchors.verticalCenter: parent.verticalCenter
            }
            VText {
                id: label
                objectName: "buttonLabel"
                visible: text.length > 0
                text: control.text
                font: control.font
                wrapMode: Text.NoWrap
                color: control.prominent ? Theme.onAccent : control.tint
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    background: Rectangle {
        radius: Theme.radius
        color: control.prominent ? (control.down ? Qt.darker(control.tint, 1.15) : control.tint)
                                 : (control.down ? Theme.separator : "transparent")
        border.width: control.prominent ? 0 : 1
        border.color: control.prominent ? "transparent" : Theme.separator
    }
}
