// One way to recover the account: badge, title and explanation, a progress indicator while it
// works.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui

ItemDelegate {
    id: row

    property string symbol
    property color color: Theme.brandOrange
    property string title
    property string subtitle
    property bool working: false

    padding: Theme.spacing
    Accessible.name: title + ". " + subtitle
    background: Rectangle {
        color: row.down ? Theme.separator : Theme.surface
        radius: Theme.radius + 4
        border.width: 1
        border.color: Theme.separator
    }
    contentItem: RowLayout {
        spacing: 14
        RecoveryBadge {
            symbol: row.symbol
            size: 36
            color: row.color
        }
        ColumnLayout {
            spacing: 3
            Layout.fillWidth: true
            VText {
                text: row.title
                font.weight: Font.DemiBold
                Layout.fillWidth: true
            }
            VText {
                text: row.subtitle
                color: Theme.secondaryText
                font.pixelSize: Theme.captionSize
                Layout.fillWidth: true
            }
        }
        VBusyIndicator {
            visible: row.working
            size: 18
        }
        VSymbol {
            visible: !row.working
            name: row.LayoutMirroring.enabled ? "chevron.left" : "chevron.forward"
            size: 14
            color: Theme.secondaryText
        }
    }
}
