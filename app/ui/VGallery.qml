// Every control of the module on one page, for reviews of the look in both palettes.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui

Rectangle {
    id: view

    property var symbols: ["lock.fill", "gearshape", "star", "star.fill", "xmark", "checkmark",
                           "exclamationmark.triangle.fill", "globe", "bolt.fill", "magnifyingglass"]
    property string outsideText: "<b>x</b>"
    // Opens one of the popups over the page: "alert", "sheet" or "popover".
    property string show

    Component.onCompleted: {
        if (show === "alert") alert.open();
        else if (show === "sheet") sheet.open();
        else if (show === "popover") popover.open();
    }

    color: Theme.background
    implicitWidth: 440
    implicitHeight: 900

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 2 * Theme.spacing
        spacing: Theme.spacing

        VBrandLogo { markHeight: 18 }
        VText { text: L10n.string("Buttons"); font.weight: Font.DemiBold }
        RowLayout {
            spacing: Theme.spacing
            VButton { text: L10n.string("Connect"); prominent: true }
            VButton { text: L10n.string("Cancel") }
            VButton { text: L10n.string("Disconnect"); destructive: true; prominent: true }
            VButton { symbol: "gearshape" }
        }
        VText { text: L10n.string("Symbols"); font.weight: Font.DemiBold }
        Flow {
            spacing: Theme.spacing
            Layout.fillWidth: true
            Repeater {
                model: view.symbols
                VSymbol { name: modelData; size: 24; color: Theme.brandOrange }
            }
            VSymbol { name: "no.such.symbol"; size: 24; color: Theme.danger }
        }
        VCard {
            Layout.fillWidth: true
            VRow { symbol: "globe"; title: "Stockholm"; subtitle: "se-sto-wg-001"; chevron: true; Layout.fillWidth: true }
            VRow { symbol: "star.fill"; symbolColor: Theme.brandOrange; title: L10n.string("Fastest Location"); value: "12 ms"; Layout.fillWidth: true }
            VRow { title: L10n.string("Kill Switch"); Layout.fillWidth: true; VSwitch { checked: true } }
        }
        VSectionHeader { text: L10n.string("Fields") }
        VSearchField { text: "sto"; Layout.fillWidth: true }
        RowLayout {
            spacing: Theme.spacing
            VTextField { placeholderText: L10n.string("Account number"); Layout.fillWidth: true }
            VBusyIndicator { id: busy }
        }
        VCard {
            Layout.fillWidth: true
            VText { objectName: "outsideText"; text: view.outsideText; Layout.fillWidth: true }
            VLabel { text: L10n.string("Captions are secondary."); secondary: true }
        }
        Item { Layout.fillHeight: true }
    }

    VAlert {
        id: alert
        title: L10n.string("Disconnect?")
        message: "<b>x</b>"
        buttons: [{ text: L10n.string("Disconnect"), role: "destructive" },
                  { text: L10n.string("Cancel"), role: "cancel" }]
    }
    VSheet {
        id: sheet
        title: L10n.string("Settings")
        VText { text: L10n.string("Captions are secondary."); width: parent.width }
    }
    VPopover {
        id: popover
        anchorItem: busy
        VText { text: L10n.string("Copied"); wrapMode: Text.NoWrap }
    }
}
