// The recovery e-mail screen: the confirmed address with change and removal, or the form that
// adds (or changes) one, with the code step on top once a code was sent.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui
import Veskar.Account

Item {
    id: view

    required property RecoveryEmailModel model
    // A back button of its own that pops the StackView this view was pushed on.
    property bool ownBackButton: false

    objectName: "recoveryEmailView"
    implicitWidth: 440
    implicitHeight: 640

    Component.onCompleted: model.open()

    // The address form, or the current address.
    FormPage {
        anchors.fill: parent
        visible: !view.model.codeForm
        title: L10n.string("Recovery Email")
        backAction: view.ownBackButton && view.StackView.view && view.StackView.index > 0
                    ? function() { view.StackView.view.pop(Theme.animations ? StackView.PopTransition : StackView.Immediate); } : null

        ColumnLayout {
            visible: view.model.showsCurrent
            spacing: Theme.spacing
            Layout.fillWidth: true

            VCard {
                objectName: "currentRecoveryEmail"
                Layout.fillWidth: true
                RowLayout {
                    spacing: 14
                    Layout.fillWidth: true
                    RecoveryBadge { symbol: "envelope.fill"; size: 40; color: Theme.brandOrange }
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        VText {
                            objectName: "currentAddress"
                            text: view.model.currentAddress.length > 0
                                  ? view.model.currentAddress
                                  : L10n.string("Added on another device")
                            font.weight: Font.DemiBold
                            wrapMode: Text.NoWrap
                            elide: Text.ElideMiddle
                            Layout.fillWidth: true
                        }
                        RowLayout {
                            spacing: 4
                            VSymbol { name: "checkmark.seal.fill"; size: 14; color: Theme.success }
                            VText {
                                objectName: "verifiedLabel"
                                text: L10n.string("Verified")
                                color: Theme.secondaryText
                                font.pixelSize: Theme.captionSize
                            }
                        }
                    }
                }
            }
            FormFooter {
                text: L10n.string("If you lose your account number, you can get back in with a code sent to this address. You’ll get a new account number")
            }
            VCard {
                Layout.fillWidth: true
                VButton {
                    objectName: "changeEmailButton"
                    text: L10n.string("Change Email")
                    Layout.fillWidth: true
                    onClicked: view.model.startChange()
                }
                VButton {
                    objectName: "removeRecoveryEmailButton"
                    text: L10n.string("Remove Recovery Email")
                    destructive: true
                    enabled: !view.model.removing
                    Layout.fillWidth: true
                    onClicked: removeDialog.open()
                    VBusyIndicator {
                        visible: view.model.removing
                        size: 16
                        anchors.right: parent.right
                        anchors.rightMargin: 10
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
            }
            InlineError {
                visible: view.model.removeError.length > 0
                message: view.model.removeError
            }
        }

        EmailEntryForm {
            visible: !view.model.showsCurrent
            form: view.model.emailForm
            symbol: "envelope.badge.shield.half.filled"
            title: view.model.changing ? L10n.string("Change Recovery Email")
                                       : L10n.string("Add a Recovery Email")
            message: L10n.string("If you lose your account number, VESKAR can email you a code to get back into your account.")
            footer: L10n.string("We use it only to send you codes. VESKAR doesn’t store the address itself.")
        }
    }

    // The code step: back returns to the address form with the typed address.
    Loader {
        anchors.fill: parent
        active: view.model.codeForm !== null
        sourceComponent: FormPage {
            objectName: "verifyEmailPage"
            title: L10n.string("Verify Email")
            backAction: function() { view.model.closeCode(); }
            CodeEntryForm {
                form: view.model.codeForm
                message: L10n.string("Enter the 6-digit code we sent to %@.",
                                     [view.model.codeForm
                                      ? "\u2066" + view.model.codeForm.email + "\u2069" : ""])
            }
        }
    }

    VAlert {
        id: removeDialog
        objectName: "removeRecoveryEmailDialog"
        title: L10n.string("Remove recovery email?")
        message: L10n.string("You won’t be able to recover your account by email.")
        buttons: [{ text: L10n.string("Remove"), role: "destructive" },
                  { text: L10n.string("Cancel"), role: "cancel" }]
        onChosen: (index) => { if (index === 0) view.model.remove(); }
    }
}
