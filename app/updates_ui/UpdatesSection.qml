// The settings screen's updates section: the automatic-install switch and the check button,
// under the "Updates" header with the footer about daily, signed updates.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui

ColumnLayout {
    id: section

    // The AppUpdater (C++).
    required property QtObject updater

    objectName: "updatesSection"
    spacing: 4

    VSectionHeader {
        text: L10n.direct("Updates")
        Layout.fillWidth: true
    }
    VCard {
        Layout.fillWidth: true
        VRow {
            title: L10n.direct("Download and install updates automatically")
            Layout.fillWidth: true
            VSwitch {
                objectName: "automaticSwitch"
                checked: section.updater.automaticallyDownloadsUpdates
                // The switch shows what the updater holds, also when the updater refuses.
                onToggled: {
                    section.updater.automaticallyDownloadsUpdates = checked
                    checked = Qt.binding(() => section.updater.automaticallyDownloadsUpdates)
                }
            }
        }
        CheckForUpdatesButton {
            updater: section.updater
            // In line with the row's title above.
            Layout.leftMargin: Theme.spacing
            Layout.bottomMargin: 4
        }
    }
    VText {
        text: L10n.direct("VESKAR checks for updates once a day. Every update is signed by VESKAR and verified before it is installed.")
        color: Theme.secondaryText
        font.pixelSize: Theme.captionSize
        Layout.fillWidth: true
    }
}
