// The main window's content until the home screen exists: the brand mark, the tunnel's phase,
// the chosen relay and the one primary action. The shell binds it to the tunnel controller.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui

Rectangle {
    id: view

    property string phaseLabel: L10n.string("Not Protected")
    property string relayId
    property string actionText: L10n.string("Connect")
    property bool actionProminent: true
    property bool actionEnabled: true
    property string failureText
    signal actionRequested()
    signal settingsRequested()
    signal accountRequested()

    objectName: "homePlaceholder"
    color: Theme.background
    implicitWidth: 440
    implicitHeight: 700

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 2 * Theme.spacing
        spacing: 2 * Theme.spacing

        RowLayout {
            Layout.fillWidth: true
            VBrandLogo { markHeight: 18 }
            Item { Layout.fillWidth: true }
            VButton {
                objectName: "accountButton"
                symbol: "person.crop.circle"
                Accessible.name: L10n.string("Account")
                onClicked: view.accountRequested()
            }
            VButton {
                objectName: "settingsButton"
                symbol: "gearshape"
                Accessible.name: L10n.string("Settings")
                onClicked: view.settingsRequested()
            }
        }

        Item { Layout.fillHeight: true }

        VText {
            objectName: "phaseLabel"
            text: view.phaseLabel
            font.pixelSize: Theme.largeTitleSize
            font.weight: Font.Bold
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }

        VCard {
            Layout.fillWidth: true
            VRow {
                objectName: "relayRow"
                symbol: "globe"
                title: L10n.string("Location")
                subtitle: view.relayId.length > 0 ? view.relayId : L10n.string("No location")
                Layout.fillWidth: true
            }
        }

        VCard {
            visible: view.failureText.length > 0
            Layout.fillWidth: true
            VRow {
                objectName: "failureRow"
                symbol: "exclamationmark.triangle.fill"
                symbolColor: Theme.danger
                title: view.failureText
                Layout.fillWidth: true
            }
        }

        Item { Layout.fillHeight: true }

        VButton {
            objectName: "primaryButton"
            text: view.actionText
            prominent: view.actionProminent
            enabled: view.actionEnabled
            implicitHeight: 44
            Layout.fillWidth: true
            onClicked: view.actionRequested()
        }
    }
}
