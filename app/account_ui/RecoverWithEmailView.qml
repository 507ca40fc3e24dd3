// Recovery by e-mail, first step: the address the code goes to.
import QtQuick
import Veskar.Ui
import Veskar.Account

Item {
    id: view

    // The EmailRecoveryModel (ShellModel.accountRecovery); its codeSent(email) opens RecoverCodeView.
    required property EmailRecoveryModel model
    implicitWidth: 400
    implicitHeight: 500
}
