// The recovery sheet screen's content: the page's preview, the note, and Done / Save / Print.
// The file is written when the content appears and removed when it goes away.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui
import Veskar.Recovery

Item {
    id: content

    property string number
    readonly property alias document: sheetDocument
    signal done()

    implicitWidth: 460
    implicitHeight: 640

    RecoverySheetDocument {
        id: sheetDocument
        objectName: "recoverySheetDocument"
        number: content.number
    }
    // After the first frame, so the preview shows while the file is made.
    Component.onCompleted: Qt.callLater(sheetDocument.write)
    Component.onDestruction: sheetDocument.discard()

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: Theme.spacing
        spacing: 16

        RecoverySheetPreview {
            objectName: "recoverySheetPreview"
            number: content.number
            Layout.fillWidth: true
            Layout.fillHeight: true
            Accessible.role: Accessible.Graphic
            Accessible.name: sheetDocument.title
        }
        VText {
            objectName: "recoverySheetNote"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
            text: L10n.string("Made on this device. Nothing is uploaded.")
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            VButton {
                objectName: "recoverySheetDone"
                text: L10n.string("Done")
                onClicked: content.done()
            }
            Item { Layout.fillWidth: true }
            VButton {
                objectName: "recoverySheetSave"
                visible: sheetDocument.hasFile
                text: L10n.string("Save…")
                symbol: "square.and.arrow.up"
                onClicked: sheetDocument.save()
            }
            VButton {
                objectName: "recoverySheetPrint"
                visible: sheetDocument.hasFile
                text: L10n.string("Print…")
                symbol: "printer"
                onClicked: sheetDocument.print()
            }
        }
    }
}
