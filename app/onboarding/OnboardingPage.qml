// The layout the sign-in and new-number pages share: a symbol in a disc, the title and message,
// the page's content, and its buttons pinned to the bottom, on the idle backdrop.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui

Item {
    id: page

    property string symbol
    // Localized texts.
    property string title
    property string message
    // The title the window carries while the page is in front (localized; empty: none).
    property string navigationTitle
    default property alias content: contentColumn.data
    property alias actions: actionsColumn.data

    implicitWidth: 440
    implicitHeight: 700

    IdleBackdrop { anchors.fill: parent }

    Flickable {
        id: scroller
        anchors.top: parent.top
        anchors.bottom: actionsColumn.top
        anchors.left: parent.left
        anchors.right: parent.right
        contentHeight: Math.max(height, middle.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: middle
            width: Math.min(360, scroller.width - 64)
            anchors.horizontalCenter: parent.horizontalCenter
            // Centred between two flexible spaces of at least 24.
            y: Math.max(24, (scroller.contentHeight - implicitHeight) / 2)
            spacing: 18

            SymbolDisc {
                symbol: page.symbol
                Layout.alignment: Qt.AlignHCenter
            }
            ColumnLayout {
                spacing: 8
                Layout.fillWidth: true
                VText {
                    objectName: "pageTitle"
                    text: page.title
                    font.pixelSize: Theme.titleSize + 4
                    font.weight: Font.Bold
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                    Accessible.role: Accessible.Heading
                }
                VText {
                    objectName: "pageMessage"
                    text: page.message
                    color: Theme.secondaryText
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                }
            }
            ColumnLayout {
                id: contentColumn
                spacing: 10
                Layout.topMargin: 10
                Layout.fillWidth: true
            }
        }
    }

    ColumnLayout {
        id: actionsColumn
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        anchors.bottomMargin: 24
        spacing: 10
    }
}
