// What the QR popover shows: the code of the number and the warning under it.
import QtQuick
import Veskar.Ui
import Veskar.Recovery

Column {
    id: content

    property string number

    width: 240
    spacing: 12

    AccountQRCode {
        objectName: "accountQRCode"
        number: content.number
        width: 200
        height: 200
        anchors.horizontalCenter: parent.horizontalCenter
        Accessible.role: Accessible.Graphic
        Accessible.name: L10n.string("QR code of your account number")
    }
    VText {
        objectName: "accountQRWarning"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        font.pixelSize: Theme.captionSize
        color: Theme.secondaryText
        text: L10n.string("Anyone who sees or photographs this code can use your account.")
    }
}
