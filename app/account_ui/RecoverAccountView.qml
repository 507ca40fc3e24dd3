// Recovery of a lost account number: explains it and offers the way by e-mail.
import QtQuick
import Veskar.Ui
import Veskar.Account

Item {
    id: view

    // The "Recover with Email" option was chosen.
    signal recoverWithEmail()
    implicitWidth: 400
    implicitHeight: 500
}
