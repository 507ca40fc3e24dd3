// The main window "main": the account gate around the home window, over the shell model and the
// screens' models it holds; the sheets follow the home window's flags.
import QtQuick
import QtQuick.Window
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Veskar.Ui
import Veskar.Home
import Veskar.Settings
import Veskar.Locations
import Veskar.Account
import Veskar.Onboarding
import Veskar.Usage

Window {
    id: window

    // The ShellModel (C++).
    required property QtObject shell

    objectName: "main"
    // The onboarding page's title where it has one, as the window's.
    title: gate.navigationTitle.length > 0 ? gate.navigationTitle : L10n.string("VESKAR")
    minimumWidth: 420
    minimumHeight: 620
    width: 440
    height: 700
    color: Theme.background

    // The home window's model; its flags present the sheets.
    readonly property QtObject homeModel: shell.home

    // The primary button: a first connect shows the permission primer, whose Continue connects.
    function connectFromHome() {
        if (!homeModel.tunnelOn && shell.onboarding.primerPending) primerSheet.open()
        else homeModel.connect()
    }

    Item {
        anchors.fill: parent
        LayoutMirroring.enabled: L10n.rightToLeft
        LayoutMirroring.childrenInherit: true

        AccountGate {
            id: gate
            anchors.fill: parent
            model: window.shell.onboarding
            devices: window.shell.accountScreen.devices
            recovery: window.shell.accountRecovery
            content: home
        }
    }

    Component {
        id: home
        ContentView {
            model: window.shell.home
            connectAction: window.connectFromHome
            onUsageHistoryRequested: usageHistoryPage.visible = true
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
        visible: window.shell.signedIn && window.homeModel.showSettings
        onClosed: {
            window.homeModel.showSettings = false
            settingsStack.pop(null, StackView.Immediate)
        }
        T.Overlay.modal: Rectangle { color: Theme.dim }
        background: Rectangle { color: Theme.background; radius: Theme.radius + 6 }

        onAboutToShow: settingsScreen.appear()

        // The recovery e-mail row pushes its screen inside the sheet; its back button returns.
        contentItem: StackView {
            id: settingsStack
            clip: true
            initialItem: SettingsScreen {
                id: settingsScreen
                model: window.shell.settings
                updater: window.shell.updates
                recoveryEmailRow: Component {
                    RecoveryEmailRow {
                        model: window.shell.accountScreen.recoveryEmail
                        tiled: true
                        onActivated: settingsStack.push(settingsRecoveryEmail, {},
                            Theme.animations ? StackView.PushTransition : StackView.Immediate)
                    }
                }
                onDoneRequested: window.homeModel.showSettings = false
            }
        }
    }

    Component {
        id: settingsRecoveryEmail
        RecoveryEmailView {
            model: window.shell.accountScreen.recoveryEmail
            ownBackButton: true
        }
    }

    LocationPicker {
        id: locationPicker
        model: window.shell.locationPicker
        readonly property bool wanted: window.shell.signedIn && window.homeModel.showLocations
        onWantedChanged: wanted ? open() : close()
        onClosed: window.homeModel.showLocations = false
    }
    // The account screen, presented over the home content; it is built anew each time.
    Popup {
        id: accountSheet
        objectName: "accountSheet"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        width: 440
        height: Math.min(640, window.height - 2 * Theme.spacing)
        padding: 0
        modal: true
        closePolicy: Popup.CloseOnEscape
        readonly property bool wanted: window.shell.signedIn && window.homeModel.showAccount
        onWantedChanged: wanted ? open() : close()
        onClosed: window.homeModel.showAccount = false
        Component.onCompleted: if (wanted) open()
        T.Overlay.modal: Rectangle { color: Theme.dim }
        background: Rectangle { color: Theme.background; radius: Theme.radius + 6 }

        contentItem: Loader {
            active: accountSheet.wanted
            sourceComponent: AccountScreen {
                model: window.shell.accountScreen
                onDone: window.homeModel.showAccount = false
            }
        }
    }

    // The VPN permission primer, before the first connection: "Continue" records the answer and
    // goes on connecting; "Not Now" only closes it, and the next Connect asks again.
    Popup {
        id: primerSheet
        objectName: "primerSheet"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(440, window.width - 2 * Theme.spacing)
        height: Math.min(620, window.height - 2 * Theme.spacing)
        padding: 0
        modal: true
        closePolicy: Popup.CloseOnEscape
        Connections {
            target: window.shell
            function onAccountChanged() {
                if (!window.shell.signedIn) primerSheet.close()
            }
        }
        T.Overlay.modal: Rectangle { color: Theme.dim }
        background: Rectangle { color: Theme.background; radius: Theme.radius + 6; clip: true }

        // The primer's entrance plays each time the sheet opens, not when the window is made.
        onAboutToShow: primer.appear()
        onClosed: primer.disappear()

        contentItem: VpnPermissionPrimer {
            id: primer
            onDismissRequested: primerSheet.close()
            onContinueRequested: {
                window.shell.onboarding.primerAnswered();
                window.homeModel.connect();
            }
        }
    }

    // The usage history, pushed over the home content by the live usage card; Back returns.
    Rectangle {
        id: usageHistoryPage
        objectName: "usageHistoryPage"
        anchors.fill: parent
        visible: false
        color: Theme.background
        LayoutMirroring.enabled: L10n.rightToLeft
        LayoutMirroring.childrenInherit: true

        Connections {
            target: window.shell
            function onAccountChanged() {
                if (!window.shell.signedIn) usageHistoryPage.visible = false
            }
        }

        VToolBar {
            id: usageBar
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            leading: ToolButton {
                objectName: "usageBackButton"
                Accessible.name: L10n.string("Back")
                onClicked: usageHistoryPage.visible = false
                contentItem: VSymbol {
                    name: usageHistoryPage.LayoutMirroring.enabled ? "chevron.right" : "chevron.left"
                    size: 16
                    color: Theme.brandOrange
                }
                background: Item {}
            }
            principal: VText {
                text: L10n.string("Usage")
                font.weight: Font.DemiBold
                wrapMode: Text.NoWrap
            }
        }

        Loader {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: usageBar.bottom
            anchors.bottom: parent.bottom
            // A new screen each time it is pushed, as its figures start from the file.
            active: usageHistoryPage.visible
            sourceComponent: UsageHistoryContent {
                model: window.shell.usageHistory
            }
        }
    }
}
