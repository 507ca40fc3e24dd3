// What the history shows before any day has traffic.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui

Rectangle {
    objectName: "usageEmpty"
    color: Theme.background
    implicitWidth: 440
    implicitHeight: 400

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 64, 360)
        spacing: 12

        VSymbol {
            Layout.alignment: Qt.AlignHCenter
            name: "chart.bar.xaxis"
            size: 48
            color: Theme.secondaryText
            Accessible.ignored: true
        }
        VText {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: L10n.string("No Usage Yet")
            font.pixelSize: Theme.titleSize
            font.bold: true
        }
        VText {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: L10n.string("Daily totals appear here after you connect. They stay on this device.")
            color: Theme.secondaryText
        }
    }
}
