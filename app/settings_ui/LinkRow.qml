// A settings row that opens a web page in the desktop's browser.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui

ItemDelegate {
    id: row

    property string title
    property string systemImage
    property color color: Theme.brandGray
    signal activated()

    padding: 0
    Layout.fillWidth: true
    Accessible.role: Accessible.Link
    Accessible.name: title
    onClicked: activated()
    background: Item {}

    contentItem: RowLayout {
        spacing: Theme.spacing
        SettingLabel {
            title: row.title
            systemImage: row.systemImage
            color: row.color
            Layout.fillWidth: true
        }
        VSymbol { name: "chevron.forward"; size: 14; color: Theme.secondaryText }
    }
}
