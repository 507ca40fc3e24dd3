// The account's devices: the device-limit notice while a slot is needed, a row per WireGuard key
// and removal with a confirmation. Pushed from the account screen, or the root of the device-slot
// sheet, where `offersLater` adds "Later".
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui
import Veskar.Account

FormPage {
    id: screen

    required property DevicesModel model
    property bool offersLater: false

    objectName: "devicesScreen"
    title: L10n.string("Devices")
    trailing: ToolButton {
        objectName: "laterButton"
        visible: screen.offersLater
        text: L10n.string("Later")
        onClicked: screen.model.postpone()
    }
    overlay: VBusyIndicator {
        objectName: "devicesBusy"
        visible: screen.model.busy
        size: 28
    }

    Component.onCompleted: model.refresh()

    VCard {
        objectName: "deviceLimitNotice"
        visible: screen.model.needsDeviceSlot
        Layout.fillWidth: true
        RowLayout {
            spacing: Theme.spacing
            Layout.fillWidth: true
            VSymbol {
                name: "exclamationmark.triangle.fill"
                color: Theme.warning
                Layout.alignment: Qt.AlignTop
            }
            ColumnLayout {
                spacing: 4
                Layout.fillWidth: true
                VText {
                    text: L10n.string("Device limit reached")
                    font.weight: Font.DemiBold
                    Layout.fillWidth: true
                }
                VText {
                    text: L10n.string("Remove a device to use VESKAR on this device.")
                    color: Theme.secondaryText
                    Layout.fillWidth: true
                }
                VText {
                    text: L10n.string("Choose one you no longer use, such as a phone you replaced. Reinstalling VESKAR on a device keeps its slot.")
                    color: Theme.secondaryText
                    font.pixelSize: Theme.captionSize
                    Layout.fillWidth: true
                }
            }
        }
        VButton {
            objectName: "tryAgainButton"
            text: L10n.string("Try Again")
            enabled: !screen.model.busy
            Layout.fillWidth: true
            onClicked: screen.model.retryDeviceSetup()
        }
    }

    VSectionHeader {
        objectName: "devicesHeader"
        text: screen.model.header
    }
    VCard {
        visible: screen.model.rows.length > 0
        padding: 0
        Layout.fillWidth: true
        Repeater {
            model: screen.model.rows
            DeviceRow {
                required property var modelData
                key: modelData.key
                shortKey: modelData.shortKey
                thisDevice: modelData.thisDevice
                busy: screen.model.busy
                Layout.fillWidth: true
                onRemoveRequested: (key) => screen.model.requestRemoval(key)
            }
        }
    }
    FormFooter {
        text: L10n.string("Devices are identified only by their WireGuard key. VESKAR doesn’t store device names, models or when they connect.")
    }

    VAlert {
        id: removal
        objectName: "removeDeviceDialog"
        title: L10n.string("Remove this device?")
        message: L10n.string("It stops connecting. If it’s still in use, it takes a free slot again the next time VESKAR opens on it.")
        buttons: [{ text: L10n.string("Remove"), role: "destructive" },
                  { text: L10n.string("Cancel"), role: "cancel" }]
        onChosen: (index) => index === 0 ? screen.model.confirmRemoval() : screen.model.cancelRemoval()
    }
    Connections {
        target: screen.model
        function onPendingRemovalChanged() {
            if (screen.model.pendingRemoval.length > 0) removal.open();
        }
    }
}
