// The account screen: the number (hidden until revealed) with its copy, QR code and recovery
// sheet, the recovery e-mail, the devices, log-out and deletion. It pushes the devices and
// recovery e-mail screens on its own stack; `done` asks the presenter to close it.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui
import Veskar.Recovery
import Veskar.Account

Item {
    id: screen

    required property AccountScreenModel model
    // Whether the application is the active one; the number hides when it stops being so.
    property bool active: Qt.application.state === Qt.ApplicationActive
    signal done()

    objectName: "accountScreen"
    implicitWidth: 440
    implicitHeight: 640

    function transition() { return Theme.animations ? StackView.PushTransition : StackView.Immediate; }

    onActiveChanged: if (!active) model.hideNumber()
    Component.onCompleted: model.open()
    Component.onDestruction: model.close()

    Connections {
        target: screen.model
        function onCloseRequested() { screen.done(); }
    }

    StackView {
        id: stack
        objectName: "accountStack"
        anchors.fill: parent
        initialItem: accountPage
    }

    Component {
        id: accountPage
        FormPage {
            title: L10n.string("Account")
            trailing: ToolButton {
                objectName: "accountDoneButton"
                Accessible.name: L10n.string("Done")
                onClicked: screen.done()
                contentItem: VSymbol { name: "checkmark"; size: 16; color: Theme.brandOrange }
                background: Item {}
            }

            VSectionHeader { text: L10n.string("Account Number") }
            VCard {
                visible: screen.model.hasNumber
                Layout.fillWidth: true
                RowLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    VText {
                        objectName: "accountNumberText"
                        text: screen.model.numberText
                        font.family: "monospace"
                        wrapMode: Text.NoWrap
                        fontSizeMode: Text.HorizontalFit
                        minimumPixelSize: Math.round(0.7 * Theme.fontSize)
                        Layout.fillWidth: true
                    }
                    ToolButton {
                        objectName: "revealNumberButton"
                        Accessible.name: screen.model.revealed ? L10n.string("Hide account number")
                                                               : L10n.string("Show account number")
                        onClicked: screen.model.toggleReveal()
                        contentItem: VSymbol {
                            name: screen.model.revealed ? "eye.slash" : "eye"
                            size: 18
                            color: Theme.brandOrange
                        }
                        background: Item {}
                    }
                    ToolButton {
                        objectName: "copyNumberButton"
                        Accessible.name: L10n.string("Copy account number")
                        onClicked: screen.model.copyNumber()
                        contentItem: VSymbol {
                            name: screen.model.copied ? "checkmark" : "doc.on.doc"
                            size: 18
                            color: Theme.brandOrange
                        }
                        background: Item {}
                    }
                }
                Flow {
                    spacing: 8
                    Layout.fillWidth: true
                    AccountQRReveal { number: screen.model.number }
                    RecoverySheetButton { number: screen.model.number }
                }
            }
            FormFooter {
                text: L10n.string("Copied numbers stay on this device and clear from the clipboard after two minutes. Your account number is saved only in this computer’s keyring, not on your other devices.")
            }

            VCard {
                padding: 0
                Layout.fillWidth: true
                RecoveryEmailRow {
                    model: screen.model.recoveryEmail
                    Layout.fillWidth: true
                    onActivated: stack.push(recoveryEmailPage, {}, screen.transition())
                }
            }
            FormFooter {
                text: L10n.string("Optional. Lets you get back into your account if you lose the number.")
            }

            VCard {
                padding: 0
                Layout.fillWidth: true
                VRow {
                    objectName: "devicesLink"
                    symbol: "laptopcomputer.and.iphone"
                    title: L10n.string("Devices")
                    value: screen.model.devicesValue
                    chevron: true
                    Layout.fillWidth: true
                    onClicked: stack.push(devicesPage, {}, screen.transition())
                }
            }

            VCard {
                Layout.fillWidth: true
                VButton {
                    objectName: "logOutButton"
                    text: L10n.string("Log Out")
                    symbol: "rectangle.portrait.and.arrow.right"
                    destructive: true
                    enabled: !screen.model.busy
                    Layout.fillWidth: true
                    onClicked: logOutDialog.open()
                }
            }
            FormFooter {
                text: L10n.string("Logging out removes this device from your account and deletes its keys.")
            }

            VCard {
                Layout.fillWidth: true
                VButton {
                    objectName: "deleteAccountButton"
                    text: L10n.string("Delete Account")
                    symbol: "trash"
                    destructive: true
                    enabled: !screen.model.busy
                    Layout.fillWidth: true
                    onClicked: deleteDialog.open()
                }
            }
        }
    }

    Component {
        id: devicesPage
        DevicesScreen { model: screen.model.devices; ownBackButton: true }
    }
    Component {
        id: recoveryEmailPage
        RecoveryEmailView { model: screen.model.recoveryEmail; ownBackButton: true }
    }

    VAlert {
        id: logOutDialog
        objectName: "logOutDialog"
        title: L10n.string("Log out of VESKAR?")
        message: L10n.string("Logging out doesn’t delete your account. Its number stays saved in this computer’s keyring: choose “Use Saved Number” to sign back in. Deleting it removes it from this keyring only; your other devices keep their own.")
        buttons: [{ text: L10n.string("Log Out"), role: "destructive" },
                  { text: L10n.string("Log Out and Delete Saved Number"), role: "destructive" },
                  { text: L10n.string("Cancel"), role: "cancel" }]
        onChosen: (index) => { if (index < 2) screen.model.logOut(index === 0); }
    }
    VAlert {
        id: deleteDialog
        objectName: "deleteAccountDialog"
        title: L10n.string("Delete your VESKAR account?")
        message: L10n.string("Your account, its devices and any recovery email are deleted right away and can’t be restored.")
        buttons: [{ text: L10n.string("Delete Account"), role: "destructive" },
                  { text: L10n.string("Cancel"), role: "cancel" }]
        onChosen: (index) => { if (index === 0) screen.model.deleteAccount(); }
    }
    VAlert {
        id: errorAlert
        objectName: "accountErrorAlert"
        readonly property bool wanted: screen.model.lastError.length > 0
        title: L10n.string("Something Went Wrong")
        message: screen.model.lastError
        buttons: [{ text: L10n.string("OK"), role: "cancel" }]
        onWantedChanged: wanted ? open() : close()
        Component.onCompleted: if (wanted) open()
        onChosen: screen.model.clearError()
    }
}
