// The recovery e-mail screen: the current address with change and removal, or the form that adds one.
import QtQuick
import Veskar.Ui
import Veskar.Account

Item {
    id: view

    required property RecoveryEmailModel model
    implicitWidth: 400
    implicitHeight: 500
}
