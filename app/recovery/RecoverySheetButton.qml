// "Recovery Sheet": opens the sheet for the number; the sheet's content (and with it the file)
// exists only while the sheet is up.
import QtQuick
import Veskar.Ui
import Veskar.Recovery

Item {
    id: control

    property string number
    property bool presented: false
    // The sheet's content while the sheet is up.
    readonly property var content: loader.item

    implicitWidth: button.implicitWidth
    implicitHeight: button.implicitHeight

    onPresentedChanged: presented ? sheet.open() : sheet.close()

    VButton {
        id: button
        objectName: "recoverySheetButton"
        text: L10n.string("Recovery Sheet")
        symbol: "doc.text"
        onClicked: control.presented = true
    }

    VSheet {
        id: sheet
        objectName: "recoverySheet"
        title: L10n.string("Recovery Sheet")
        width: 460
        height: 640
        onClosed: control.presented = false

        Loader {
            id: loader
            anchors.fill: parent
            active: control.presented
            sourceComponent: RecoverySheetContent {
                number: control.number
                onDone: control.presented = false
            }
        }
    }
}
