// What went wrong with the last attempt: a title, a message, the reason code for device-settings
// failures, a dismiss button and one action.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui

Rectangle {
    id: card

    property string title
    property string message
    property string code
    property string actionTitle
    property string actionSymbol
    signal action()
    signal dismiss()

    objectName: "failureCard"
    radius: 24
    color: Theme.surface
    border.width: 1
    border.color: Theme.separator
    implicitHeight: column.implicitHeight + 32
    Accessible.role: Accessible.Grouping
    Accessible.name: title

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        RowLayout {
            spacing: 10
            Layout.fillWidth: true

            VSymbol {
                name: "exclamationmark.triangle.fill"
                color: Theme.color("warning")
                size: 20
                Layout.alignment: Qt.AlignTop
                Accessible.ignored: true
            }
            ColumnLayout {
                spacing: 4
                Layout.fillWidth: true

                VText {
                    objectName: "failureTitle"
                    text: card.title
                    font.weight: Font.DemiBold
                    Layout.fillWidth: true
                }
                VText {
                    objectName: "failureMessage"
                    text: card.message
                    color: Theme.secondaryText
                    Layout.fillWidth: true
                }
                // The code verbatim, kept left to right inside a right-to-left layout; the
                // explicit alignment puts it on the layout's side (under the message).
                TextEdit {
                    objectName: "failureCode"
                    visible: card.code.length > 0
                    text: card.code
                    textFormat: TextEdit.PlainText
                    horizontalAlignment: TextEdit.AlignLeft
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    color: Theme.secondaryText
                    font.family: "monospace"
                    font.pixelSize: Theme.captionSize
                    Layout.fillWidth: true
                }
            }
            VButton {
                objectName: "dismissFailureButton"
                symbol: "xmark.circle.fill"
                flat: true
                background: null
                leftPadding: 0
                rightPadding: 0
                Layout.alignment: Qt.AlignTop
                Accessible.name: L10n.string("Dismiss")
                onClicked: card.dismiss()
            }
        }

        VButton {
            objectName: "failureActionButton"
            text: card.actionTitle
            symbol: card.actionSymbol
            Layout.fillWidth: true
            onClicked: card.action()
        }
    }
}
