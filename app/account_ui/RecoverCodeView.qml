// Recovery by e-mail, second step: the code that yields the new account number.
import QtQuick
import Veskar.Ui
import Veskar.Account

Item {
    id: view

    required property EmailRecoveryModel model
    required property string email
    implicitWidth: 400
    implicitHeight: 500
}
