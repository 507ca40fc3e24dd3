// A form asking for an e-mail address, checked locally and sent by its model.
import QtQuick
import Veskar.Ui
import Veskar.Account

Item {
    id: view

    required property EmailEntryFormModel form
    property string symbol
    property string title
    property string message
    property string footer
    implicitWidth: 400
    implicitHeight: 500
}
