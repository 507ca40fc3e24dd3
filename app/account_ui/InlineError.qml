// A failure's text (already localized, shown as written) in red with a warning symbol.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui

RowLayout {
    id: error

    property string message

    objectName: "inlineError"
    spacing: 6
    Layout.fillWidth: true
    Layout.leftMargin: 4
    Layout.rightMargin: 4
    Accessible.role: Accessible.StaticText
    Accessible.name: message

    VSymbol {
        name: "exclamationmark.circle.fill"
        size: 14
        color: Theme.danger
        Layout.alignment: Qt.AlignTop
    }
    VText {
        objectName: "inlineErrorText"
        text: error.message
        color: Theme.danger
        font.pixelSize: Theme.captionSize
        Layout.fillWidth: true
    }
}
