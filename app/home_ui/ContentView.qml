// The home window: the status hero over the phase's backdrop, the failure, synced-number and
// location cards, the live usage card, the toolbar and the primary button; the shell presents the
// sheets its model's flags ask for.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui
import Veskar.Usage

Item {
    id: view

    // The ContentViewModel (C++), or a stand-in with the same members in tests.
    required property var model

    // The live usage card's link; the window pushes the usage history over the home content.
    signal usageHistoryRequested()
    // The primary button's action; the window puts the permission primer before a first connect.
    property var connectAction: function() { view.model.connect() }

    readonly property bool animate: Theme.animations && !model.reduceMotion

    objectName: "contentView"
    implicitWidth: 440
    implicitHeight: 700

    StateBackdrop {
        anchors.fill: parent
        tint: view.model.backdropTint
        mesh: view.model.backdropMesh
        reduceMotion: view.model.reduceMotion
    }

    // Toolbar: account, the brand mark, settings.
    Item {
        id: toolbar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 48

        VButton {
            objectName: "accountButton"
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            symbol: "person.crop.circle"
            flat: true
            background: null
            Accessible.name: L10n.string("Account")
            onClicked: view.model.showAccount = true
        }
        VBrandToolbarLogo {
            anchors.centerIn: parent
            markHeight: 18
        }
        VButton {
            objectName: "settingsButton"
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            symbol: "gearshape"
            flat: true
            background: null
            Accessible.name: L10n.string("Settings")
            onClicked: view.model.showSettings = true
        }
    }

    Flickable {
        id: scroll
        anchors.top: toolbar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: bar.top
        contentWidth: width
        contentHeight: column.implicitHeight + 24
        boundsBehavior: contentHeight > height ? Flickable.DragAndOvershootBounds
                                               : Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: (scroll.width - width) / 2
            width: Math.min(scroll.width - 40, 560)
            spacing: 20

            StatusHero {
                model: view.model
                Layout.fillWidth: true
                Layout.topMargin: 8
                Layout.bottomMargin: 8
            }

            FailureCard {
                visible: view.model.hasFailure
                title: view.model.failureTitle
                message: view.model.failureMessage
                code: view.model.failureCode
                actionTitle: view.model.failureActionTitle
                actionSymbol: view.model.failureActionSymbol
                Layout.fillWidth: true
                onAction: view.model.runFailureAction()
                onDismiss: view.model.dismissFailure()
            }

            SyncedNumberCard {
                visible: view.model.syncedNumberText.length > 0
                text: view.model.syncedNumberText
                Layout.fillWidth: true
                onSwitchRequested: view.model.switchToSyncedNumber()
                onDismissRequested: view.model.dismissSyncedNumber()
            }

            NoLocationsCard {
                visible: view.model.showsNoLocations
                Layout.fillWidth: true
                onRetry: view.model.retryDirectory()
            }
            LocationCard {
                visible: !view.model.showsNoLocations
                model: view.model
                Layout.fillWidth: true
                onPressed: view.model.showLocations = true
            }

            Loader {
                active: view.model.usage !== null && view.model.usage !== undefined
                // Not the card's own visibility: that follows this Loader's and would never turn on.
                visible: item !== null && view.model.usage.mode !== ""
                Layout.fillWidth: true
                sourceComponent: SessionUsageCard {
                    model: view.model.usage
                    onOpenHistory: view.usageHistoryRequested()
                }
            }
        }
    }

    // The primary button, pinned to the bottom.
    Item {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: primary.implicitHeight + 16 + 24

        VButton {
            id: primary
            objectName: "primaryButton"
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.top: parent.top
            anchors.topMargin: 8
            width: Math.min(parent.width - 40, 560)
            implicitHeight: 48
            text: view.model.primaryTitle
            symbol: view.model.primarySymbol
            prominent: view.model.primaryProminent
            tint: view.model.primaryBrandTint ? Theme.brandOrange : Theme.text
            enabled: view.model.primaryEnabled
            font.weight: Font.Bold
            Accessible.description: view.model.primaryHint
            onClicked: view.connectAction()
        }
    }

    HomePrompts {
        model: view.model
    }
}
