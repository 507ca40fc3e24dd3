// One app of the split-tunnelling list: its icon and name (from its desktop entry when it has
// one), a note when its file is gone, and a remove button.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui

RowLayout {
    id: row

    // {path, name, icon, found} of the listed app.
    required property var app
    signal removeRequested()

    spacing: 8

    // The program's own icon, else a generic one.
    Item {
        implicitWidth: 20
        implicitHeight: 20
        Image {
            id: icon
            objectName: "appIcon"
            anchors.fill: parent
            source: row.app.icon
            sourceSize: Qt.size(40, 40)
            fillMode: Image.PreserveAspectFit
            smooth: true
            visible: status === Image.Ready
        }
        VSymbol {
            anchors.fill: parent
            visible: !icon.visible
            name: "macwindow"
            size: 20
            color: Theme.secondaryText
        }
    }
    ColumnLayout {
        spacing: 1
        Layout.fillWidth: true
        VText {
            objectName: "appName"
            text: row.app.name
            elide: Text.ElideMiddle
            maximumLineCount: 1
            Layout.fillWidth: true
        }
        VText {
            objectName: "appNotFound"
            visible: !row.app.found
            text: L10n.direct("Not found. Remove it and add the app again.")
            color: Theme.warning
            font.pixelSize: Theme.captionSize
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
    }
    ToolButton {
        objectName: "removeAppButton"
        Accessible.name: L10n.string("Remove")
        ToolTip.visible: hovered
        ToolTip.text: L10n.string("Remove")
        onClicked: row.removeRequested()
        contentItem: VSymbol { name: "minus.circle.fill"; size: 18; color: Theme.secondaryText }
        background: Item {}
    }
}
