// The settings sheet's content until the settings screen exists: the version and a done button.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui

Rectangle {
    id: view

    property string version
    signal doneRequested()

    objectName: "settingsPlaceholder"
    color: Theme.background
    implicitWidth: 440
    implicitHeight: 700

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 2 * Theme.spacing
        spacing: 2 * Theme.spacing

        VText {
            text: L10n.string("Settings")
            font.pixelSize: Theme.largeTitleSize
            font.weight: Font.Bold
            Layout.fillWidth: true
        }
        VCard {
            Layout.fillWidth: true
            VRow {
                symbol: "info.circle"
                title: L10n.string("Version")
                value: view.version
                Layout.fillWidth: true
            }
        }
        Item { Layout.fillHeight: true }
        VButton {
            objectName: "doneButton"
            text: L10n.string("Done")
            prominent: true
            Layout.alignment: Qt.AlignRight
            onClicked: view.doneRequested()
        }
    }
}
