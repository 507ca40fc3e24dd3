// The settings screen: one scrolling form of sections over the SettingsModel, titled "Settings",
// with a Done button that asks the presenter to close it.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui

Rectangle {
    id: screen

    // The SettingsModel (C++).
    required property QtObject model
    // The updates section's model and the account screen's model (for the recovery e-mail row);
    // either may be absent.
    property QtObject updates: null
    property QtObject account: null

    signal doneRequested()

    objectName: "settingsScreen"
    color: Theme.background
    implicitWidth: 380
    implicitHeight: 540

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
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth

            ColumnLayout {
                width: parent.width
                spacing: Theme.spacing

                VSectionHeader { text: L10n.string("Protection") }
                VCard {
                    Layout.fillWidth: true
                    VSwitch {
                        objectName: "killSwitchToggle"
                        text: L10n.string("Kill Switch")
                        checked: screen.model.killSwitch
                        onToggled: screen.model.setKillSwitch(checked)
                    }
                }
                VSectionHeader { text: L10n.string("General") }
                VCard {
                    Layout.fillWidth: true
                    VSwitch {
                        objectName: "launchAtLoginToggle"
                        text: L10n.string("Open at Login")
                        checked: screen.model.launchAtLogin
                        onToggled: screen.model.setLaunchAtLogin(checked)
                    }
                }
            }
        }
    }
}
