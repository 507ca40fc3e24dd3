// "Show QR Code": the account number's code in a popover, hidden again as soon as the
// application stops being the active one or the button goes away.
import QtQuick
import Veskar.Ui
import Veskar.Recovery

Item {
    id: reveal

    property string number
    property bool shown: false
    // Whether the application is the active one; the code hides when it stops being so.
    property bool active: Qt.application.state === Qt.ApplicationActive

    implicitWidth: button.implicitWidth
    implicitHeight: button.implicitHeight

    onShownChanged: shown ? popover.open() : popover.close()
    onActiveChanged: if (!active) shown = false
    Component.onDestruction: shown = false

    VButton {
        id: button
        objectName: "showQRCodeButton"
        text: L10n.string("Show QR Code")
        symbol: "qrcode"
        onClicked: reveal.shown = true
    }

    VPopover {
        id: popover
        objectName: "accountQRPopover"
        anchorItem: button
        padding: 16
        onClosed: reveal.shown = false

        // Built each time the popover opens: nothing of the code is kept while it is hidden.
        Loader {
            active: popover.visible
            sourceComponent: AccountQRPopoverContent { number: reveal.number }
        }
    }
}
