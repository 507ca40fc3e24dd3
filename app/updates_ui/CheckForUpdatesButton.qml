// "Check for Updates…": starts a check the user asked for; disabled while the updater cannot
// start one (a cycle is running).
import QtQuick
import Veskar.Ui

VButton {
    id: button

    // The AppUpdater (C++).
    required property QtObject updater

    objectName: "checkForUpdatesButton"
    symbol: "arrow.triangle.2.circlepath"
    text: L10n.direct("Check for Updates…")
    enabled: button.updater.canCheckForUpdates
    onClicked: button.updater.checkForUpdates()
}
