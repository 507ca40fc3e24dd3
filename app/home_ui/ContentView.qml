// The home window: status, location and failure cards over the tunnel, the primary button and
// the toolbar; the shell presents the sheets its model's flags ask for.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui

Rectangle {
    id: view

    // The ContentViewModel (C++), or a stand-in with the same members in tests.
    required property var model

    objectName: "contentView"
    color: Theme.background
    implicitWidth: 440
    implicitHeight: 700

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 20

        RowLayout {
            Layout.fillWidth: true
            VButton {
                objectName: "accountButton"
                symbol: "person.crop.circle"
                Accessible.name: L10n.string("Account")
                onClicked: view.model.showAccount = true
            }
            Item { Layout.fillWidth: true }
            VBrandLogo { markHeight: 18 }
            Item { Layout.fillWidth: true }
            VButton {
                objectName: "settingsButton"
                symbol: "gearshape"
                Accessible.name: L10n.string("Settings")
                onClicked: view.model.showSettings = true
            }
        }

        VText {
            text: view.model.heroTitle
            font.pixelSize: Theme.largeTitleSize
            font.weight: Font.Bold
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }

        VText {
            objectName: "locationCard"
            text: view.model.locationTitle + "\n" + view.model.locationSubtitle
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }

        Item { Layout.fillHeight: true }

        VButton {
            objectName: "primaryButton"
            text: view.model.primaryTitle
            symbol: view.model.primarySymbol
            prominent: view.model.primaryProminent
            enabled: view.model.primaryEnabled
            implicitHeight: 44
            Layout.fillWidth: true
            onClicked: view.model.connect()
        }
    }
}
