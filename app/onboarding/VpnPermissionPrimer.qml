// Shown before the first connection: what being allowed to run the VPN means and what the user keeps in
// control of. "Continue" asks the presenter to close it and then to go on connecting; "Not Now"
// only closes it.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui

Rectangle {
    id: primer

    // Close the sheet (every way out), then, for "Continue" only, go on with the connection.
    signal dismissRequested()
    signal continueRequested()

    // Set as the presenter shows it; with animations off the symbol is at full size from the start.
    property bool appeared: false
    readonly property bool settled: appeared || !Theme.animations

    // The presenter shows it (the entrance plays) and hides it again (ready for the next showing).
    function appear() { appeared = true }
    function disappear() { appeared = false }

    objectName: "vpnPermissionPrimer"
    color: Theme.background
    implicitWidth: 440
    implicitHeight: 620

    Flickable {
        id: scroller
        objectName: "primerScroll"
        anchors.top: parent.top
        anchors.bottom: bar.top
        anchors.left: parent.left
        anchors.right: parent.right
        contentHeight: column.implicitHeight + 24
        // Bounces only when there is something to scroll.
        boundsBehavior: contentHeight > height ? Flickable.DragAndOvershootBounds : Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        ColumnLayout {
            id: column
            width: scroller.width - 56
            x: 28
            spacing: 28

            VSymbol {
                objectName: "primerHero"
                name: "network.badge.shield.half.filled"
                size: 72
                color: Theme.brandOrange
                scale: primer.settled ? 1 : 0.85
                opacity: primer.settled ? 1 : 0
                Behavior on scale { enabled: Theme.animations; SpringAnimation { spring: 3; damping: 0.3 } }
                Behavior on opacity { enabled: Theme.animations; NumberAnimation { duration: 400 } }
                Layout.topMargin: 40
                Layout.alignment: Qt.AlignHCenter
                Accessible.ignored: true
            }
            ColumnLayout {
                spacing: 10
                Layout.fillWidth: true
                VText {
                    objectName: "primerTitle"
                    text: L10n.string("Allow VESKAR to Run the VPN")
                    font.pixelSize: Theme.titleSize + 4
                    font.weight: Font.Bold
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                    Accessible.role: Accessible.Heading
                }
                VText {
                    text: L10n.string("Your system checks that you may control the VESKAR service. Members of the “veskar” group always may.")
                    color: Theme.secondaryText
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                }
            }
            ColumnLayout {
                spacing: 22
                Layout.maximumWidth: 460
                Layout.fillWidth: true
                Repeater {
                    model: [
                        { symbol: "checkmark.shield.fill", tint: Theme.success, title: L10n.string("You stay in control"),
                          detail: L10n.string("Turn VESKAR on or off here, from its tray icon, or with “veskar toggle”.") },
                        { symbol: "eye.slash.fill", tint: "#5856d6", title: L10n.string("We can’t see your activity"),
                          detail: L10n.string("VESKAR keeps no logs of the sites you visit or the apps you use.") },
                        { symbol: "lock.fill", tint: "#0a84ff", title: L10n.string("Confirm with your password"),
                          detail: L10n.string("Your system may ask for a password to start the VPN service.") }
                    ]
                    RowLayout {
                        spacing: 16
                        Layout.fillWidth: true
                        Accessible.role: Accessible.StaticText
                        Accessible.name: modelData.title + ", " + modelData.detail
                        Item {
                            implicitWidth: 36
                            implicitHeight: 28
                            Layout.alignment: Qt.AlignTop
                            VSymbol { name: modelData.symbol; size: 26; color: modelData.tint; anchors.centerIn: parent }
                        }
                        ColumnLayout {
                            spacing: 3
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignTop
                            VText { text: modelData.title; font.weight: Font.DemiBold; Layout.fillWidth: true; Accessible.ignored: true }
                            VText { text: modelData.detail; font.pixelSize: Theme.captionSize + 1; color: Theme.secondaryText; Layout.fillWidth: true; Accessible.ignored: true }
                        }
                    }
                }
            }
        }
    }

    // Pinned under the rows.
    Rectangle {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        implicitHeight: buttons.implicitHeight + 20
        color: Theme.surface
        Rectangle { width: parent.width; height: 1; color: Theme.separator }

        ColumnLayout {
            id: buttons
            anchors.fill: parent
            anchors.leftMargin: 24
            anchors.rightMargin: 24
            anchors.topMargin: 12
            anchors.bottomMargin: 8
            spacing: 10
            VButton {
                objectName: "primerContinueButton"
                text: L10n.string("Continue")
                prominent: true
                implicitHeight: 44
                Layout.fillWidth: true
                onClicked: { primer.dismissRequested(); primer.continueRequested(); }
            }
            VButton {
                objectName: "primerNotNowButton"
                text: L10n.string("Not Now")
                background: Item {}
                Layout.alignment: Qt.AlignHCenter
                onClicked: primer.dismissRequested()
            }
        }
    }
}
