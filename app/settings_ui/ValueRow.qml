// A settings row with a tiled label and a value text at the trailing edge.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui

RowLayout {
    id: row

    property string title
    property string systemImage
    property color color: Theme.brandGray
    property string value

    spacing: Theme.spacing
    Layout.fillWidth: true

    SettingLabel {
        title: row.title
        systemImage: row.systemImage
        color: row.color
        Layout.fillWidth: true
    }
    VText {
        objectName: "rowValue"
        text: row.value
        color: Theme.secondaryText
    }
}
