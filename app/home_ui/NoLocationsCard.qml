// No relays to offer while the tunnel is off: says so and fetches the directory again.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui

Rectangle {
    id: card

    signal retry()

    objectName: "noLocationsCard"
    radius: 20
    color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.12)
    implicitHeight: column.implicitHeight + 40
    Accessible.role: Accessible.Grouping
    Accessible.name: L10n.string("No Locations Available")

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 20
        spacing: 10

        VSymbol {
            name: "globe"
            color: Theme.secondaryText
            size: 26
            Layout.alignment: Qt.AlignHCenter
            Accessible.ignored: true
        }
        VText {
            text: L10n.string("No Locations Available")
            font.weight: Font.DemiBold
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
        VText {
            text: L10n.string("VESKAR has no servers to connect to right now. Check back soon.")
            color: Theme.secondaryText
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
        VButton {
            objectName: "retryDirectoryButton"
            text: L10n.string("Try Again")
            Layout.topMargin: 2
            Layout.alignment: Qt.AlignHCenter
            onClicked: card.retry()
        }
    }
}
