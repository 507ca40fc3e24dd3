// The settings screen: one scrolling form over the SettingsModel, titled "Settings", with a Done
// button that asks the presenter to close it. Sections: account, protection, the desktop's own
// sections, privacy, diagnostics (test builds) and about.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui

Rectangle {
    id: screen

    // The SettingsModel (C++).
    required property QtObject model
    // The updater for the updates section (absent: no updates section).
    property QtObject updater: null
    // The recovery e-mail row, made by the presenter (absent: no account section).
    property Component recoveryEmailRow: null

    signal doneRequested()

    // Each presentation starts without a pending confirmation and with fresh read-outs.
    function appear() { model.appear() }

    objectName: "settingsScreen"
    color: Theme.background
    implicitWidth: 380
    implicitHeight: 540
    // A confirmation asked for before the screen was built shows at once.
    Component.onCompleted: if (model.confirmKillSwitch) killSwitchAlert.open()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        VToolBar {
            Layout.fillWidth: true
            principal: VText {
                text: L10n.string("Settings")
                font.weight: Font.DemiBold
            }
            trailing: ToolButton {
                objectName: "settingsDoneButton"
                Accessible.name: L10n.string("Done")
                onClicked: screen.doneRequested()
                contentItem: VSymbol { name: "checkmark"; size: 16; color: Theme.brandOrange }
                background: Item {}
            }
        }

        ScrollView {
            id: scroll
            objectName: "settingsScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true

            ColumnLayout {
                x: Theme.spacing
                width: scroll.availableWidth - 2 * Theme.spacing
                spacing: Theme.spacing

                // Account
                ColumnLayout {
                    objectName: "accountSection"
                    visible: screen.model.signedIn && screen.recoveryEmailRow !== null
                    spacing: 4
                    Layout.fillWidth: true
                    VSectionHeader { text: L10n.string("Account"); Layout.fillWidth: true }
                    VCard {
                        Layout.fillWidth: true
                        Loader {
                            active: parent.visible
                            sourceComponent: screen.recoveryEmailRow
                            Layout.fillWidth: true
                        }
                    }
                    Footnote { text: L10n.string("Optional. Lets you get back into your account if you lose the number.") }
                }

                // Protection
                ColumnLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    VSectionHeader { text: L10n.string("Protection"); Layout.fillWidth: true }
                    VCard {
                        Layout.fillWidth: true
                        SettingToggleRow {
                            id: killSwitchRow
                            toggle.objectName: "killSwitchToggle"
                            title: L10n.string("Kill Switch")
                            systemImage: "shield.lefthalf.filled"
                            color: Theme.brandOrange
                            isOn: screen.model.killSwitch
                            infoTitle: L10n.string("Kill Switch")
                            infoAccessibilityLabel: L10n.string("About Kill Switch")
                            infoMessage: L10n.string("While VESKAR connects or reconnects, the internet pauses; if it can\u2019t connect, disconnect in the app to get back online. If the VESKAR service stops, traffic stays blocked until it runs again. Only VESKAR\u2019s own connections and network setup such as DHCP go outside the tunnel. Connections apps opened before VESKAR connected or reconnected may stall until they reconnect.")
                            Layout.fillWidth: true
                            onToggled: (on) => screen.model.setKillSwitch(on)
                        }
                        SettingToggleRow {
                            toggle.objectName: "localNetworkToggle"
                            title: L10n.string("Allow Local Network")
                            systemImage: "network"
                            color: "#30B0C7"
                            isOn: screen.model.excludeLocalNetworks
                            rowEnabled: screen.model.killSwitch
                            infoTitle: L10n.string("Allow Local Network")
                            infoAccessibilityLabel: L10n.string("About Allow Local Network")
                            infoMessage: L10n.string("With Kill Switch on, printers, file shares, screen casting and other local devices need this. It lets traffic to devices on your local network bypass the tunnel, so leave it off on Wi\u2011Fi you don\u2019t trust.")
                            Layout.fillWidth: true
                            onToggled: (on) => screen.model.excludeLocalNetworks = on
                        }
                        RowLayout {
                            objectName: "autoReconnectNotice"
                            visible: screen.model.autoReconnectOff
                            spacing: 8
                            Layout.fillWidth: true
                            VText {
                                text: L10n.string("Automatic reconnection is off until you click Connect.")
                                color: Theme.secondaryText
                                wrapMode: Text.WordWrap
                                Layout.fillWidth: true
                            }
                            VButton {
                                objectName: "autoReconnectTurnOn"
                                text: L10n.string("Turn On")
                                onClicked: screen.model.enableAutoReconnect()
                            }
                        }
                    }
                }

                DesktopSettingsSections {
                    model: screen.model
                    updater: screen.updater
                    Layout.fillWidth: true
                }

                // Privacy
                ColumnLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    VSectionHeader { text: L10n.string("Privacy"); Layout.fillWidth: true }
                    VCard {
                        Layout.fillWidth: true
                        ValueRow {
                            title: L10n.string("Activity Logs"); systemImage: "eye.slash.fill"
                            color: "#5856D6"; value: L10n.string("Never")
                        }
                        ValueRow {
                            title: L10n.string("Server Sign-in"); systemImage: "person.badge.key.fill"
                            color: "#007AFF"; value: L10n.string("Anonymous")
                        }
                    }
                }

                Loader {
                    objectName: "diagnosticsLoader"
                    active: screen.model.diagnosticsAvailable
                    Layout.fillWidth: true
                    sourceComponent: DiagnosticsSection { diagnostics: screen.model.diagnostics }
                }

                // About
                ColumnLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    Layout.bottomMargin: Theme.spacing
                    VSectionHeader { text: L10n.string("About"); Layout.fillWidth: true }
                    VCard {
                        Layout.fillWidth: true
                        ValueRow {
                            objectName: "versionRow"
                            title: L10n.string("Version"); systemImage: "info"
                            value: screen.model.versionText
                        }
                        LinkRow {
                            objectName: "privacyPolicyLink"
                            title: L10n.string("Privacy Policy"); systemImage: "hand.raised.fill"
                            color: "#007AFF"
                            onActivated: screen.model.openPrivacyPolicy()
                        }
                        LinkRow {
                            objectName: "termsOfUseLink"
                            title: L10n.string("Terms of Use"); systemImage: "doc.text.fill"
                            onActivated: screen.model.openTermsOfUse()
                        }
                    }
                }
            }
        }
    }

    VAlert {
        id: killSwitchAlert
        objectName: "killSwitchAlert"
        title: L10n.string("Turn On Kill Switch?")
        message: L10n.string("Kill Switch blocks traffic if the VPN stops unexpectedly. While VESKAR connects or reconnects, the internet pauses; if it can\u2019t connect, disconnect in the app to get back online. For printers, file shares, screen casting and other local-network features, turn on Allow Local Network. You can change this in Settings.")
        buttons: [{ text: L10n.string("Turn On"), role: "default" },
                  { text: L10n.string("Not Now"), role: "cancel" }]
        onChosen: (index) => screen.model.answerKillSwitch(index === 0)
    }
    Connections {
        target: screen.model
        function onConfirmKillSwitchChanged() {
            if (screen.model.confirmKillSwitch) killSwitchAlert.open();
        }
    }
}
