// The recovery e-mail row of the account and settings screens: the address kept here, "On",
// "Off" or nothing; `activated` asks the presenter to show RecoveryEmailView.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui
import Veskar.Account

ItemDelegate {
    id: row

    required property RecoveryEmailModel model
    // The settings-style label (a coloured badge) rather than the plain symbol.
    property bool tiled: false
    signal activated()

    objectName: "recoveryEmailRow"
    leftPadding: Theme.spacing
    rightPadding: Theme.spacing
    topPadding: 8
    bottomPadding: 8
    Accessible.name: L10n.string("Recovery Email") + " " + row.model.valueText
    background: Rectangle { color: row.down ? Theme.separator : "transparent" }
    onClicked: row.activated()

    contentItem: RowLayout {
        spacing: Theme.spacing
        RecoveryBadge {
            visible: row.tiled
            symbol: "envelope.fill"
            size: 26
            color: "#1a7cf5"
        }
        VSymbol {
            visible: !row.tiled
            name: "envelope"
            color: Theme.brandGray
        }
        VText {
            text: L10n.string("Recovery Email")
            wrapMode: Text.NoWrap
        }
        VText {
            objectName: "recoveryEmailValue"
            text: row.model.valueText
            color: Theme.secondaryText
            wrapMode: Text.NoWrap
            elide: Text.ElideMiddle
            horizontalAlignment: Text.AlignRight
            Layout.fillWidth: true
        }
        VSymbol {
            name: row.LayoutMirroring.enabled ? "chevron.left" : "chevron.forward"
            size: 14
            color: Theme.secondaryText
        }
    }
}
