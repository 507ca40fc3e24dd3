// Shown before the first connection: what adding the VPN means and what the user keeps in
// control of. "Continue" asks the presenter to close it and then to go on connecting.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui

Rectangle {
    id: primer

    // Close the sheet (every way out), then, for "Continue" only, go on with the connection.
    signal dismissRequested()
    signal continueRequested()

    objectName: "vpnPermissionPrimer"
    color: Theme.background
    implicitWidth: 440
    implicitHeight: 620

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 10
        Item { Layout.fillHeight: true }
        VButton {
            objectName: "primerContinueButton"
            text: L10n.string("Continue")
            prominent: true
            Layout.fillWidth: true
            onClicked: { primer.dismissRequested(); primer.continueRequested(); }
        }
        VButton {
            objectName: "primerNotNowButton"
            text: L10n.string("Not Now")
            Layout.fillWidth: true
            onClicked: primer.dismissRequested()
        }
    }
}
