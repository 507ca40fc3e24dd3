// A rounded surface grouping one topic; its children are laid out in a column.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui

Rectangle {
    id: card

    default property alias content: column.data
    property int padding: Theme.spacing + 4

    color: Theme.surface
    radius: Theme.radius + 4
    border.width: 1
    border.color: Theme.separator
    implicitWidth: column.implicitWidth + 2 * padding
    implicitHeight: column.implicitHeight + 2 * padding

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: card.padding
        spacing: Theme.spacing
    }
}
