// The account's devices: a row per WireGuard key, the device-limit notice, removal with a confirmation.
import QtQuick
import Veskar.Ui
import Veskar.Account

Item {
    id: view

    required property DevicesModel model
    implicitWidth: 400
    implicitHeight: 500
}
