// Recovery by e-mail, first step: the address that gets the code. The model's codeSent(email)
// tells the presenter to show RecoverCodeView for it; going back keeps the typed address, a new
// visit starts empty.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui
import Veskar.Account

FormPage {
    id: view

    // The EmailRecoveryModel (the shell's accountRecovery).
    required property EmailRecoveryModel model
    // This visit's address and failure.
    readonly property EmailEntryFormModel form: model.newEmailForm()

    objectName: "recoverWithEmailView"
    title: L10n.string("Recover with Email")

    EmailEntryForm {
        form: view.form
        symbol: "envelope.fill"
        title: L10n.string("Recover with Email")
        message: L10n.string("Enter the recovery email you added to your VESKAR account.")
        footer: L10n.string("If it matches an account, we’ll send it a 6-digit code.")
    }
}
