// The test builds' diagnostics: the HTTP/3 switch for the next connection and where the device's
// keychain items were found, with key fingerprints. The row labels are in the user's language
// ("wg-device" is the item's own name); the values are shown as written, so that testers' reports
// compare.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui

ColumnLayout {
    id: section

    // The DiagnosticsModel (C++).
    required property QtObject diagnostics

    spacing: 4
    Component.onCompleted: diagnostics.reload()

    VSectionHeader { text: L10n.string("Diagnostics (test builds)"); Layout.fillWidth: true }
    VCard {
        Layout.fillWidth: true
        VSwitch {
            objectName: "withoutHTTP3Toggle"
            text: L10n.string("Connect without HTTP/3")
            checked: section.diagnostics.withoutHTTP3
            onToggled: section.diagnostics.withoutHTTP3 = checked
            Layout.fillWidth: true
        }
        Repeater {
            model: section.diagnostics.keys
            RowLayout {
                required property var modelData
                spacing: Theme.spacing
                Layout.fillWidth: true
                // The label keeps its one line (a German compound would break inside the word);
                // the value wraps when both do not fit.
                VText {
                    text: L10n.string(modelData.label)
                    Layout.fillWidth: true
                    Layout.minimumWidth: Math.min(implicitWidth, 160)
                }
                VText {
                    id: value
                    objectName: "diagnosticsValue"
                    text: modelData.value
                    font.family: "monospace"
                    font.pixelSize: Theme.captionSize
                    horizontalAlignment: Text.AlignRight
                    Layout.fillWidth: true
                    Layout.preferredWidth: oneLine.advanceWidth
                    Layout.maximumWidth: Math.ceil(oneLine.advanceWidth) + 1
                    TextMetrics { id: oneLine; font: value.font; text: value.text }
                }
            }
        }
    }
    VText {
        text: L10n.string("Takes effect at the next connection. For comparing HTTP/2 and HTTP/3 on the same network.")
        color: Theme.secondaryText
        font.pixelSize: Theme.captionSize
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }
}
