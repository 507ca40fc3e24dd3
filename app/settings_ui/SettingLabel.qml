// A settings row's label: a white symbol on a tile of the row's colour, beside the title.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui

RowLayout {
    id: label

    property string title
    property string systemImage
    property color color: Theme.brandGray
    // Greyed when the row is locked.
    property bool secondary: false

    spacing: Theme.spacing

    Rectangle {
        objectName: "settingTile"
        implicitWidth: 29
        implicitHeight: 29
        radius: 7
        gradient: Gradient {
            GradientStop { position: 0; color: Qt.lighter(label.color, 1.15) }
            GradientStop { position: 1; color: label.color }
        }
        VSymbol {
            anchors.centerIn: parent
            name: label.systemImage
            size: 16
            color: "white"
        }
    }
    VText {
        objectName: "settingTitle"
        text: label.title
        color: label.secondary ? Theme.secondaryText : Theme.text
        elide: Text.ElideRight
        Layout.fillWidth: true
    }
}
