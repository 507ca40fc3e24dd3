// The recovery e-mail row of the account and settings screens: its state as a value; opens RecoveryEmailView.
import QtQuick
import Veskar.Ui
import Veskar.Account

Item {
    id: view

    required property RecoveryEmailModel model
    // The settings-style label.
    property bool tiled: false
    signal activated()
    implicitWidth: 400
    implicitHeight: 500
}
