// A one-line text input in the application's look; what the user types stays plain text.
import QtQuick
import QtQuick.Controls.Basic
import Veskar.Ui

TextField {
    id: field

    property string symbol
    // TextField is no Control: it has no `mirrored` of its own.
    readonly property bool isMirrored: LayoutMirroring.enabled

    font.family: Theme.fontFamily
    font.pixelSize: Theme.fontSize
    color: Theme.text
    placeholderTextColor: Theme.secondaryText
    selectionColor: Theme.brandOrange
    selectedTextColor: Theme.onAccent
    implicitHeight: 36
    leftPadding: symbol.length > 0 && !isMirrored ? 34 : 10
    rightPadding: symbol.length > 0 && isMirrored ? 34 : 10

    background: Rectangle {
        radius: Theme.radius
        color: Theme.surface
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? Theme.brandOrange : Theme.separator

        VSymbol {
            visible: field.symbol.length > 0
            name: field.symbol
            size: 16
            color: Theme.secondaryText
            x: field.isMirrored ? parent.width - width - 10 : 10
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
