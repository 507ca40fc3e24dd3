// A list row: leading symbol, title and subtitle, trailing content (a control or a value text),
// and a chevron when it opens something.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui

ItemDelegate {
    id: row

    property string symbol
    property color symbolColor: Theme.brandGray
    property string title
    property string subtitle
    property string value
    property bool chevron: false
    default property alias trailing: trailingSlot.data

    implicitHeight: Math.max(44, layout.implicitHeight + 12)
    padding: Theme.spacing
    hoverEnabled: true

    background: Rectangle {
        color: row.down ? Theme.separator : "transparent"
    }

    contentItem: RowLayout {
        id: layout
        spacing: Theme.spacing

        VSymbol {
            visible: row.symbol.length > 0
            name: row.symbol
            color: row.symbolColor
            Layout.alignment: Qt.AlignVCenter
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            VText {
                objectName: "rowTitle"
                text: row.title
                Layout.fillWidth: true
            }
            VText {
                objectName: "rowSubtitle"
                visible: row.subtitle.length > 0
                text: row.subtitle
                color: Theme.secondaryText
                font.pixelSize: Theme.captionSize
                Layout.fillWidth: true
            }
        }
        VText {
            objectName: "rowValue"
            visible: row.value.length > 0
            text: row.value
            color: Theme.secondaryText
            wrapMode: Text.NoWrap
        }
        Item {
            id: trailingSlot
            implicitWidth: childrenRect.width
            implicitHeight: childrenRect.height
            visible: children.length > 0
        }
        VSymbol {
            visible: row.chevron
            name: "chevron.forward"
            size: 14
            color: Theme.secondaryText
        }
    }
}
