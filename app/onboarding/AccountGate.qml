// The main window's content: the onboarding flow while there is no usable account, the wrapped
// content otherwise, with the devices screen in a sheet while the account has no free slot.
import QtQuick
import Veskar.Ui
import Veskar.Account
import Veskar.Onboarding

Item {
    id: gate

    required property OnboardingModel model
    // The signed-in content (the home screen).
    property Component content
    // The devices screen's model (the account screen's) for the device-slot sheet, and recovery
    // by e-mail for the onboarding's recovery pages.
    property DevicesModel devices
    property EmailRecoveryModel recovery

    readonly property bool onboarding: model.needsOnboarding
    // The onboarding page's title for the window; empty over the content.
    readonly property string navigationTitle: onboarding && branch.item ? branch.item.navigationTitle : ""
    // The sheet belongs to the content: never over onboarding.
    readonly property bool wantsDeviceSheet: !onboarding && model.needsDeviceSlot

    objectName: "accountGate"
    implicitWidth: 440
    implicitHeight: 700

    Loader {
        id: branch
        objectName: gate.onboarding ? "onboardingBranch" : "contentBranch"
        anchors.fill: parent
        sourceComponent: gate.onboarding ? onboardingFlow : gate.content
        opacity: 1
        onLoaded: if (Theme.animations) fadeIn.restart()
        NumberAnimation on opacity { id: fadeIn; running: false; from: 0; to: 1; duration: 200 }
    }

    Component {
        id: onboardingFlow
        OnboardingView { model: gate.model; recovery: gate.recovery }
    }

    onWantsDeviceSheetChanged: syncSheet()
    Component.onCompleted: syncSheet()
    function syncSheet() {
        if (wantsDeviceSheet) deviceSheet.open();
        else deviceSheet.close();
    }

    VSheet {
        id: deviceSheet
        objectName: "deviceSlotSheet"
        title: L10n.string("Devices")
        // Any way of closing it is "Later".
        onClosed: if (gate.model.needsDeviceSlot) gate.model.postponeDeviceSlot()

        Column {
            width: parent.width
            spacing: Theme.spacing
            Loader {
                width: parent.width
                active: gate.devices !== null && deviceSheet.visible
                sourceComponent: Component { DevicesScreen { model: gate.devices } }
            }
            VButton {
                objectName: "laterButton"
                text: L10n.string("Later")
                width: parent.width
                onClicked: gate.model.postponeDeviceSlot()
            }
        }
    }
}
