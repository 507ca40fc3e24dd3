// Recovery by e-mail, second step: the code that gives the account its new number. Each view
// has its own code form, so a new view starts a new one-minute wait.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui
import Veskar.Account

FormPage {
    id: view

    required property EmailRecoveryModel model
    required property string email
    readonly property CodeEntryFormModel form: model.newCodeForm(email)

    objectName: "recoverCodeView"
    title: L10n.string("Recover with Email")

    CodeEntryForm {
        form: view.form
        message: L10n.string("If %@ is your recovery email, we sent it a 6-digit code.",
                             ["\u2066" + view.email + "\u2069"])
    }
}
