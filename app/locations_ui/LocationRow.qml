// One row of the location picker: leading flag or mark, title (with the favourite star) and
// subtitle, then the latency badge and the checkmark. Relay rows add the right-click menu and
// the leading-edge swipe that marks or unmarks a favourite.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui

SwipeDelegate {
    id: row

    property string kind: "relay"     // "relay", "fastest" or "country"
    property string relayId
    property string flag
    property string title
    property string subtitle
    property var badge                 // {text, bars, tint, label}, or nothing
    property bool favorite: false
    property bool selected: false
    property bool containsCurrent: false
    property bool expanded: false
    property bool nested: false

    // The right-click menu.
    readonly property alias menu: contextMenu

    signal chosen()
    signal favoriteToggled()

    readonly property bool isRelay: kind === "relay"
    readonly property string favoriteAction: favorite ? L10n.string("Remove from Favorites")
                                                      : L10n.string("Add to Favorites")

    width: ListView.view ? ListView.view.width : implicitWidth
    implicitHeight: Math.max(48, layout.implicitHeight + 14)
    leftPadding: Theme.spacing + (nested ? 22 : 0)
    rightPadding: Theme.spacing
    hoverEnabled: true
    swipe.enabled: isRelay
    onClicked: {
        if (swipe.position !== 0)
            return swipe.close()
        row.chosen()
    }
    Accessible.role: kind === "country" ? Accessible.ListItem : Accessible.Button
    Accessible.name: kind === "country" && containsCurrent
                     ? title + ", " + subtitle + ", " + L10n.string("Contains current location")
                     : title + (subtitle.length > 0 ? ", " + subtitle : "")
    Accessible.selected: selected

    // A full swipe from the leading edge marks or unmarks the favourite.
    swipe.left: Rectangle {
        objectName: "favoriteSwipe"
        width: row.width
        height: row.height
        color: Theme.warning
        Row {
            anchors.verticalCenter: parent.verticalCenter
            x: Theme.spacing
            spacing: 6
            VSymbol { name: row.favorite ? "star.slash" : "star"; color: Theme.onAccent; size: 16 }
            VText {
                text: row.favorite ? L10n.string("Unfavorite") : L10n.string("Favorite")
                color: Theme.onAccent
                font.weight: Font.DemiBold
            }
        }
    }
    swipe.onCompleted: {
        row.favoriteToggled()
        swipe.close()
    }

    background: Rectangle {
        color: row.down ? Theme.separator : row.hovered ? Qt.rgba(Theme.separator.r, Theme.separator.g, Theme.separator.b, 0.5) : Theme.surface
    }

    contentItem: RowLayout {
        id: layout
        spacing: 14

        Rectangle {
            visible: row.kind === "fastest"
            Layout.preferredWidth: 34
            Layout.preferredHeight: 34
            radius: 9
            gradient: Gradient {
                GradientStop { position: 0; color: Qt.lighter(Theme.brandOrange, 1.15) }
                GradientStop { position: 1; color: Theme.brandOrange }
            }
            VSymbol { anchors.centerIn: parent; name: "bolt.fill"; size: 17; color: "white" }
            Accessible.ignored: true
        }
        VText {
            visible: row.kind !== "fastest" && row.flag.length > 0
            text: row.flag
            font.pixelSize: Theme.titleSize
            wrapMode: Text.NoWrap
            Accessible.ignored: true
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            RowLayout {
                spacing: 6
                Layout.fillWidth: true
                VText {
                    objectName: "rowTitle"
                    text: row.title
                    font.weight: row.kind === "fastest" ? Font.DemiBold : Font.Medium
                    wrapMode: Text.NoWrap
                    elide: Text.ElideRight
                    Layout.fillWidth: false
                    Layout.maximumWidth: layout.width - 150
                }
                VSymbol {
                    objectName: "favoriteStar"
                    visible: row.favorite
                    name: "star.fill"
                    size: 12
                    color: Theme.warning
                    Accessible.name: L10n.string("Favorite")
                }
                Item { Layout.fillWidth: true }
            }
            VText {
                objectName: "rowSubtitle"
                visible: row.subtitle.length > 0
                text: row.subtitle
                color: Theme.secondaryText
                font.pixelSize: Theme.captionSize + 1
                Layout.fillWidth: true
            }
        }
        Item { Layout.minimumWidth: 8; Layout.fillWidth: false }
        MetricsBadge {
            objectName: "metricsBadge"
            visible: !!row.badge
            text: row.badge ? row.badge.text : ""
            bars: row.badge ? row.badge.bars : 0
            tint: row.badge ? row.badge.tint : "none"
            accessibleLabel: row.badge ? row.badge.label : ""
        }
        VSymbol {
            objectName: "checkmark"
            visible: row.selected
            name: "checkmark"
            size: 16
            color: Theme.brandOrange
            Accessible.ignored: true
        }
        VSymbol {
            objectName: "containsCurrent"
            visible: row.kind === "country" && row.containsCurrent
            name: "checkmark.circle.fill"
            size: 16
            color: Theme.brandOrange
            Accessible.name: L10n.string("Contains current location")
        }
        VSymbol {
            visible: row.kind === "country"
            name: "chevron.forward"
            size: 12
            color: Theme.secondaryText
            rotation: row.expanded ? 90 : 0
        }
    }

    // Right-click: connect, or mark/unmark the favourite.
    TapHandler {
        enabled: row.isRelay
        acceptedButtons: Qt.RightButton
        onTapped: contextMenu.popup()
    }
    Menu {
        id: contextMenu
        objectName: "locationMenu"
        MenuItem {
            objectName: "connectItem"
            text: L10n.string("Connect")
            onTriggered: row.chosen()
        }
        MenuItem {
            objectName: "favoriteItem"
            text: row.favoriteAction
            onTriggered: row.favoriteToggled()
        }
    }
}
