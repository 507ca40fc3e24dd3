// The test builds' diagnostics: the HTTP/3 switch for the next connection and where the device's
// keychain items were found, with key fingerprints. Its texts are shown as written.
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
                VText { text: modelData.label; Layout.fillWidth: true }
                VText {
                    objectName: "diagnosticsValue"
                    text: modelData.value
                    font.family: "monospace"
                    font.pixelSize: Theme.captionSize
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
