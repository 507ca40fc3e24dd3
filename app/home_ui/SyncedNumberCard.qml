// Another device saved a different account number: switch to it, or leave it for good.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui

Rectangle {
    id: card

    property string text
    signal switchRequested()
    signal dismissRequested()

    objectName: "syncedNumberCard"
    radius: 20
    color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.12)
    implicitHeight: column.implicitHeight + 32
    Accessible.role: Accessible.Grouping
    Accessible.name: text

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10

        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            VSymbol {
                name: "key.fill"
                color: Theme.brandOrange
                size: 18
                Layout.alignment: Qt.AlignTop
            }
            VText {
                objectName: "syncedNumberText"
                text: card.text
                Layout.fillWidth: true
            }
        }
        RowLayout {
            spacing: 8
            VButton {
                objectName: "useSavedNumberButton"
                text: L10n.string("Use Saved Number")
                onClicked: card.switchRequested()
            }
            VButton {
                objectName: "notNowButton"
                text: L10n.string("Not Now")
                flat: true
                background: null
                onClicked: card.dismissRequested()
            }
        }
    }
}
