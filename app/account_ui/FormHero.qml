// The centred head of a form: badge, title and the explanatory message.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui

ColumnLayout {
    id: hero

    property string symbol
    property string title
    property string message

    spacing: 12
    Layout.fillWidth: true
    Layout.topMargin: Theme.spacing

    RecoveryBadge {
        symbol: hero.symbol
        size: 64
        color: Theme.brandOrange
        Layout.alignment: Qt.AlignHCenter
    }
    VText {
        objectName: "heroTitle"
        text: hero.title
        font.pixelSize: Theme.titleSize
        font.weight: Font.Bold
        horizontalAlignment: Text.AlignHCenter
        Accessible.role: Accessible.Heading
        Layout.fillWidth: true
    }
    VText {
        objectName: "heroMessage"
        text: hero.message
        color: Theme.secondaryText
        horizontalAlignment: Text.AlignHCenter
        Layout.fillWidth: true
    }
}
