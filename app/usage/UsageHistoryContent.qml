// The usage history: today and this month, the last 30 days' chart and the clearing of the
// history, or the empty state while no day has traffic.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui
import Veskar.Usage

Rectangle {
    id: screen

    required property var model
    property alias confirmClear: confirm

    color: Theme.background
    implicitWidth: 440
    implicitHeight: 640

    // Each opening starts without a picked day.
    Component.onCompleted: model.opened()

    // Refreshed at once and every 30 seconds while shown in the active window; each refresh also
    // moves the day the figures are counted from.
    Timer {
        interval: 30000
        repeat: true
        triggeredOnStart: true
        running: screen.visible && Qt.application.state === Qt.ApplicationActive
        onTriggered: screen.model.refresh()
    }

    UsageEmptyState {
        anchors.fill: parent
        visible: !screen.model.hasTraffic
    }

    Flickable {
        anchors.fill: parent
        visible: screen.model.hasTraffic
        contentHeight: list.implicitHeight + 2 * Theme.spacing
        clip: true

        ColumnLayout {
            id: list
            x: Theme.spacing
            y: Theme.spacing
            width: parent.width - 2 * Theme.spacing
            spacing: Theme.spacing

            VCard {
                Layout.fillWidth: true
                RowLayout {
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    Layout.bottomMargin: 6
                    spacing: 16
                    UsageTotalTile {
                        objectName: "usageToday"
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        figures: screen.model.today
                    }
                    Rectangle {
                        Layout.fillHeight: true
                        implicitWidth: 1
                        color: Theme.separator
                    }
                    UsageTotalTile {
                        objectName: "usageMonth"
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                        figures: screen.model.month
                    }
                }
            }

            VText {
                text: L10n.string("Last 30 Days")
                color: Theme.secondaryText
                font.pixelSize: Theme.captionSize
                font.weight: Font.DemiBold
                Layout.leftMargin: 4
            }
            VCard {
                Layout.fillWidth: true
                UsageChartCard {
                    id: chartCard
                    objectName: "usageChartCard"
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    Layout.bottomMargin: 6
                    model: screen.model
                }
            }
            Row {
                Layout.leftMargin: 4
                spacing: 4
                VSymbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "lock.fill"
                    size: 12
                    color: Theme.secondaryText
                }
                VText {
                    anchors.verticalCenter: parent.verticalCenter
                    text: L10n.string("Stays on this device.")
                    font.pixelSize: Theme.captionSize
                    color: Theme.secondaryText
                }
            }

            VButton {
                objectName: "clearUsageHistory"
                Layout.fillWidth: true
                destructive: true
                text: L10n.string("Clear History")
                onClicked: confirm.open()
            }
        }
    }

    VAlert {
        id: confirm
        objectName: "clearUsageConfirmation"
        title: L10n.string("Clear usage history?")
        message: L10n.string("This removes every saved daily total from this device.")
        buttons: [
            { text: L10n.string("Clear History"), role: "destructive" },
            { text: L10n.string("Cancel"), role: "cancel" }
        ]
        onChosen: (index) => { if (index === 0) screen.model.clearHistory() }
    }
}
