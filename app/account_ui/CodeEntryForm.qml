// A form taking the 6-digit code sent by e-mail, submitted once complete, with the resend wait.
import QtQuick
import Veskar.Ui
import Veskar.Account

Item {
    id: view

    required property CodeEntryFormModel form
    property string message
    implicitWidth: 400
    implicitHeight: 500
}
