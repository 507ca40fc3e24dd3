// The desktop's own sections of the settings screen, in order: General (open at login), the
// tunnel service's state, split tunnelling and updates.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui
import Veskar.Updates

ColumnLayout {
    id: sections

    // The SettingsModel (C++) and the updater (absent or without a feed: no updates section).
    required property QtObject model
    property QtObject updater: null

    spacing: Theme.spacing

    ColumnLayout {
        spacing: 4
        Layout.fillWidth: true
        VSectionHeader { text: L10n.string("General"); Layout.fillWidth: true }
        VCard {
            Layout.fillWidth: true
            RowLayout {
                spacing: 4
                Layout.fillWidth: true
                SettingLabel {
                    title: L10n.string("Open at Login")
                    systemImage: "power"
                    Accessible.ignored: true
                }
                Item { Layout.fillWidth: true }
                VSwitch {
                    objectName: "launchAtLoginToggle"
                    Accessible.name: L10n.string("Open at Login")
                    checked: sections.model.launchAtLogin
                    onToggled: {
                        const wanted = checked;
                        checked = Qt.binding(() => sections.model.launchAtLogin);
                        sections.model.setLaunchAtLogin(wanted);
                    }
                }
            }
            VText {
                objectName: "loginItemError"
                visible: sections.model.loginItemError.length > 0
                text: sections.model.loginItemError
                color: Theme.danger
                font.pixelSize: Theme.captionSize
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
        }
    }

    ColumnLayout {
        objectName: "systemExtensionSection"
        visible: notice.visible
        spacing: 4
        Layout.fillWidth: true
        VSectionHeader { text: L10n.direct("VPN Service"); Layout.fillWidth: true }
        VCard {
            Layout.fillWidth: true
            SystemExtensionNoticeRow {
                id: notice
                notice: sections.model.systemExtension
                Layout.fillWidth: true
            }
        }
    }

    SplitTunnelSection {
        split: sections.model.splitTunnel
        Layout.fillWidth: true
    }

    // A build without an update feed has no updates section.
    Loader {
        active: sections.updater !== null && sections.updater.isConfigured
        visible: active
        Layout.fillWidth: true
        sourceComponent: UpdatesSection { updater: sections.updater }
    }
}
