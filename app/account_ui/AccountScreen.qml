// The account screen: the number, its keeping tools, the recovery e-mail, the devices, log-out and deletion.
import QtQuick
import Veskar.Ui
import Veskar.Account

Item {
    id: view

    required property AccountScreenModel model
    // Asks the presenting sheet to close.
    signal done()
    implicitWidth: 400
    implicitHeight: 500
}
