// A modal sheet over the window: dims what is behind, holds a title bar with a close button and
// the content below. Closes on Escape unless `dismissable` is false.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Veskar.Ui

Popup {
    id: sheet

    property string title
    property bool dismissable: true
    default property alias content: body.data

    parent: T.Overlay.overlay
    modal: true
    focus: true
    closePolicy: dismissable ? Popup.CloseOnEscape : Popup.NoAutoClose
    anchors.centerIn: parent
    width: parent ? Math.min(parent.width - 2 * Theme.spacing, 520) : 400
    height: parent ? Math.min(parent.height - 4 * Theme.spacing, implicitHeight) : implicitHeight
    padding: 0

    // Animations off: the same transitions, of no length (a disabled transition would leave the
    // sheet half opened).
    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: Theme.animations ? 150 : 0 }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: Theme.animations ? 120 : 0 }
    }

    T.Overlay.modal: Rectangle { color: Theme.dim }

    background: Rectangle {
        color: Theme.background
        radius: Theme.radius + 6
    }

    contentItem: ColumnLayout {
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: Theme.spacing
            VText {
                objectName: "sheetTitle"
                text: sheet.title
                font.pixelSize: Theme.titleSize
                font.weight: Font.DemiBold
                Layout.fillWidth: true
            }
            ToolButton {
                objectName: "sheetClose"
                visible: sheet.dismissable
                Accessible.name: L10n.string("Close")
                onClicked: sheet.close()
                contentItem: VSymbol { name: "xmark"; size: 16; color: Theme.secondaryText }
                background: Item {}
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.separator }
        Item {
            id: body
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: Theme.spacing
            implicitHeight: childrenRect.height
        }
    }
}
