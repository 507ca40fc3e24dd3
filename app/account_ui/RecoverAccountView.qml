// Recovery of a lost account number: what it does, and the way by e-mail.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui
import Veskar.Account

FormPage {
    id: view

    // "Recover with Email" was chosen: the presenter shows RecoverWithEmailView.
    signal recoverWithEmail()

    objectName: "recoverAccountView"
    title: L10n.string("Recover Account")

    FormHero {
        symbol: "person.badge.key.fill"
        title: L10n.string("Recover Your Account")
        message: L10n.string("Lost your account number?")
    }
    RecoveryOptionRow {
        objectName: "recoverWithEmailOption"
        symbol: "envelope.fill"
        color: "#1a7cf5"
        title: L10n.string("Recover with Email")
        subtitle: L10n.string("Get a code at the recovery email you added.")
        Layout.fillWidth: true
        onClicked: view.recoverWithEmail()
    }
    FormFooter {
        text: L10n.string("Either way you get a new account number. With email, your old number stops working")
    }
}
