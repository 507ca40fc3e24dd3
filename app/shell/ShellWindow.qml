// The main window "main": the account gate around the home view (a placeholder until the home
// screen replaces it), driven by the shell model.
import QtQuick
import QtQuick.Window
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Veskar.Ui
import Veskar.Settings
import Veskar.Locations
import Veskar.Account
import Veskar.Onboarding

Window {
    id: window

    // The ShellModel (C++).
    required property QtObject shell
    // The location picker is open while true (the home view raises it).
    property bool showLocations: false

    objectName: "main"
    title: L10n.string("VESKAR")
    minimumWidth: 420
    minimumHeight: 620
    width: 440
    height: 700
    color: Theme.background

    // Whether the settings sheet shows (the home screen's flag once it has one).
    property bool settingsShown: false
    // The account sheet is up (until the home screen's model owns the flag).
    property bool accountShown: false

    Item {
        anchors.fill: parent
        LayoutMirroring.enabled: L10n.rightToLeft
        LayoutMirroring.childrenInherit: true

        AccountGate {
            anchors.fill: parent
            model: window.shell.onboarding
            content: home
        }
    }

    Component {
        id: home
        HomePlaceholder {
            phaseLabel: L10n.string(window.shell.phaseLabel)
            relayId: window.shell.relayId
            actionText: L10n.string(window.shell.actionText)
            actionProminent: window.shell.actionProminent
            actionEnabled: window.shell.actionEnabled
            failureText: window.shell.failureText
            onActionRequested: window.shell.toggle()
            onSettingsRequested: window.settingsShown = true
        }
    }

    // The settings sheet, 380 x 540.
    Popup {
        id: settingsSheet
        objectName: "settingsSheet"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        width: 380
        height: 540
        padding: 0
        modal: true
        closePolicy: Popup.CloseOnEscape
        visible: window.settingsShown
        onClosed: window.settingsShown = false
        T.Overlay.modal: Rectangle { color: Theme.dim }
        background: Rectangle { color: Theme.background; radius: Theme.radius + 6 }

        contentItem: SettingsScreen {
            model: window.shell.settings
            onDoneRequested: window.settingsShown = false
        }
    }

    LocationPicker {
        id: locationPicker
        model: window.shell.locationPicker
        readonly property bool wanted: window.showLocations
        onWantedChanged: wanted ? open() : close()
        onClosed: window.showLocations = false
    }
    // The account screen, presented over the home content.
    VSheet {
        id: accountSheet
        objectName: "accountSheet"
        title: L10n.string("Account")
        width: 440
        height: 640
        onClosed: window.accountShown = false
        Component.onCompleted: if (window.accountShown) open()

        Loader {
            anchors.fill: parent
            active: window.accountShown
            sourceComponent: AccountScreen {
                model: window.shell.accountScreen
                onDone: window.accountShown = false
            }
        }
    }
    onAccountShownChanged: accountShown ? accountSheet.open() : accountSheet.close()
}
