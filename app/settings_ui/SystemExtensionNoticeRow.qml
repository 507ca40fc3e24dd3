// The tunnel service's state as one row: a label or a progress row, with "Try Again" after a
// refusal.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui

ColumnLayout {
    id: row

    // The SystemExtensionNotice (C++).
    required property QtObject notice

    function toneColor(tone) {
        switch (tone) {
        case "red": return Theme.danger;
        case "yellow": return Theme.warning;
        case "green": return Theme.success;
        default: return Theme.secondaryText;
        }
    }

    visible: notice.layout !== "nothing"
    spacing: 6

    RowLayout {
        spacing: 8
        Layout.fillWidth: true
        BusyIndicator {
            visible: row.notice.layout === "progress"
            running: visible
            implicitWidth: 16
            implicitHeight: 16
        }
        VSymbol {
            visible: row.notice.layout === "label" && row.notice.symbol.length > 0
            name: row.notice.symbol
            size: 16
            color: row.toneColor(row.notice.tone)
        }
        VText {
            objectName: "systemExtensionText"
            text: L10n.string(row.notice.text)
            color: row.notice.tone === "red" ? Theme.danger : Theme.text
            font.pixelSize: row.notice.tone === "red" ? Theme.captionSize : Theme.fontSize
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
    }
    VButton {
        objectName: "serviceRetryButton"
        visible: row.notice.retryButton
        text: L10n.string(row.notice.buttonText)
        onClicked: row.notice.tryAgain()
    }
}
