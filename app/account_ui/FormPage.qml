// A page of the account screens: a bar with the title, a back button when the page was pushed
// on a stack, optional trailing items, and the scrolling column of its sections.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui

Rectangle {
    id: page

    property string title
    default property alias content: column.data
    property alias trailing: bar.trailing
    // Over the scrolling content (a progress indicator).
    property alias overlay: overlaySlot.data
    // A back button of its own, popping the StackView the page was pushed on (presenters with
    // their own navigation leave it off).
    property bool ownBackButton: false
    readonly property bool pushed: ownBackButton && StackView.view !== null && StackView.index > 0
    // Runs instead of popping the stack when set.
    property var backAction: null

    color: Theme.background
    implicitWidth: 440
    implicitHeight: 640

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        VToolBar {
            id: bar
            Layout.fillWidth: true
            leading: ToolButton {
                objectName: "backButton"
                visible: page.pushed || page.backAction !== null
                Accessible.name: L10n.string("Back")
                onClicked: page.backAction ? page.backAction() : page.StackView.view.pop(Theme.animations ? StackView.PopTransition : StackView.Immediate)
                contentItem: VSymbol {
                    name: page.LayoutMirroring.enabled ? "chevron.right" : "chevron.left"
                    size: 16
                    color: Theme.brandOrange
                }
                background: Item {}
            }
            principal: VText {
                text: page.title
                font.weight: Font.DemiBold
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
            }
        }

        ScrollView {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth

            ColumnLayout {
                id: column
                x: Theme.spacing
                width: scroll.availableWidth - 2 * Theme.spacing
                spacing: Theme.spacing
                Item { Layout.preferredHeight: 1 }
            }
        }
    }

    Item {
        id: overlaySlot
        anchors.centerIn: parent
        width: childrenRect.width
        height: childrenRect.height
    }
}
