// The main window's content: the onboarding flow while there is no usable account, the wrapped
// content otherwise, with the devices screen in a sheet while the account has no free slot.
import QtQuick
import Veskar.Ui
import Veskar.Onboarding

Item {
    id: gate

    required property OnboardingModel model
    // The signed-in content (the home screen).
    property Component content
    // What the device-slot sheet shows.
    property Component devicesView: devicesPlaceholder

    readonly property bool onboarding: model.needsOnboarding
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
        OnboardingView { model: gate.model }
    }

    Component {
        id: devicesPlaceholder
        Item { implicitHeight: 200 }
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
                objectName: "devicesView"
                width: parent.width
                sourceComponent: gate.devicesView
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
