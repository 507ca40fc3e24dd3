// The split-tunnelling section: on/off, the mode, the listed apps or a hint, adding apps through
// a file dialog (desktop entries or programs), the refused note and the status line.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import Veskar.Ui

ColumnLayout {
    id: section

    // The SplitTunnelSectionModel (C++).
    required property QtObject split

    function toneColor(tone) {
        switch (tone) {
        case "green": return Theme.success;
        case "orange": return Theme.warning;
        case "red": return Theme.danger;
        default: return Theme.secondaryText;
        }
    }

    spacing: 4

    VSectionHeader { text: L10n.direct("Split Tunneling"); Layout.fillWidth: true }
    VCard {
        Layout.fillWidth: true

        RowLayout {
            spacing: 4
            Layout.fillWidth: true
            SettingLabel {
                title: L10n.direct("Split Tunneling")
                systemImage: "arrow.triangle.branch"
                color: "#5856D6"
                Accessible.ignored: true
            }
            Item { Layout.fillWidth: true }
            VSwitch {
                objectName: "splitTunnelToggle"
                Accessible.name: L10n.direct("Split Tunneling")
                checked: section.split.enabled
                onToggled: {
                    const wanted = checked;
                    checked = Qt.binding(() => section.split.enabled);
                    section.split.enabled = wanted;
                }
            }
        }

        ColumnLayout {
            objectName: "splitTunnelDetails"
            visible: section.split.enabled
            spacing: 8
            Layout.fillWidth: true

            VLabel { text: L10n.direct("Mode"); secondary: true }
            ButtonGroup { id: modes }
            SplitModeButton {
                objectName: "modeExceptSelected"
                ButtonGroup.group: modes
                Layout.fillWidth: true
                text: L10n.direct("Selected apps bypass the VPN")
                checked: section.split.mode === "exceptSelected"
                onClicked: section.split.mode = "exceptSelected"
            }
            SplitModeButton {
                objectName: "modeOnlySelected"
                ButtonGroup.group: modes
                Layout.fillWidth: true
                text: L10n.direct("Only selected apps use the VPN")
                checked: section.split.mode === "onlySelected"
                onClicked: section.split.mode = "onlySelected"
            }

            Repeater {
                model: section.split.apps
                AppRow {
                    required property var modelData
                    app: modelData
                    Layout.fillWidth: true
                    onRemoveRequested: section.split.remove(modelData.path)
                }
            }
            VText {
                objectName: "splitTunnelHint"
                visible: section.split.apps.length === 0
                text: L10n.direct(section.split.hint)
                color: Theme.secondaryText
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }

            RowLayout {
                spacing: 8
                VButton {
                    objectName: "addAppsButton"
                    text: L10n.direct("Add Apps\u2026")
                    enabled: !section.split.adding
                    onClicked: picker.open()
                }
                BusyIndicator {
                    objectName: "addingIndicator"
                    visible: section.split.adding
                    running: visible
                    implicitWidth: 18
                    implicitHeight: 18
                }
            }
            VText {
                objectName: "refusedNote"
                visible: section.split.refused > 0
                text: L10n.direct("Some apps weren\u2019t added: VESKAR can only add apps installed from a system package.")
                color: Theme.warning
                font.pixelSize: Theme.captionSize
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            RowLayout {
                objectName: "splitTunnelStatus"
                visible: section.split.statusText.length > 0
                spacing: 6
                Layout.fillWidth: true
                VSymbol {
                    name: section.split.statusSymbol
                    size: 14
                    color: section.toneColor(section.split.statusTone)
                }
                VText {
                    objectName: "splitTunnelStatusText"
                    text: L10n.direct(section.split.statusText)
                    color: section.toneColor(section.split.statusTone)
                    font.pixelSize: Theme.captionSize
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
            }
        }
    }
    VText {
        objectName: "splitTunnelFooter"
        visible: section.split.footer.length > 0
        text: L10n.direct(section.split.footer)
        color: Theme.secondaryText
        font.pixelSize: Theme.captionSize
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }

    FileDialog {
        id: picker
        title: L10n.direct("Add Apps\u2026")
        acceptLabel: L10n.direct("Add")
        fileMode: FileDialog.OpenFiles
        currentFolder: "file:///usr/share/applications"
        nameFilters: [L10n.direct("Applications (*.desktop)"), L10n.direct("Programs (*)")]
        onAccepted: section.split.addUrls(selectedFiles)
    }
}
