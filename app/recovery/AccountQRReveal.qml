// "Show QR Code": the account number's code in a popover, hidden again as soon as the
// application stops being the active one or the button goes away.
import QtQuick
import Veskar.Ui
import Veskar.Recovery

Item {
    id: reveal

    property string number
    property bool shown: false

    implicitWidth: button.implicitWidth
    implicitHeight: button.implicitHeight

    onShownChanged: shown ? popover.open() : popover.close()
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

    Connections {
        target: Qt.application
        function onStateChanged() {
            if (Qt.application.state !== Qt.ApplicationActive)
                reveal.shown = false;
        }
    }
}
