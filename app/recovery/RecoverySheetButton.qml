// "Recovery Sheet": opens the sheet for the number; the screen (and with it the file) exists only
// while the sheet is up.
import QtQuick
import Veskar.Ui
import Veskar.Recovery

Item {
    id: control

    property string number
    property bool presented: false

    implicitWidth: button.implicitWidth
    implicitHeight: button.implicitHeight

    VButton {
        id: button
        objectName: "recoverySheetButton"
        text: L10n.string("Recovery Sheet")
        symbol: "doc.text"
        onClicked: control.presented = true
    }

    Loader {
        active: control.presented
        sourceComponent: VSheet {
            title: L10n.string("Recovery Sheet")
            width: 460
            height: 640
            onClosed: control.presented = false
            Component.onCompleted: open()

            RecoverySheetContent {
                anchors.fill: parent
                number: control.number
                onDone: control.presented = false
            }
        }
    }
}
