// The onboarding flow: the welcome page or, while a new number waits to be acknowledged, the
// new-account page, with sign-in and recovery pushed over it; one alert shows the store's errors.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui
import Veskar.Onboarding

Rectangle {
    id: view

    required property OnboardingModel model

    objectName: "onboardingView"
    color: Theme.background
    implicitWidth: 440
    implicitHeight: 700

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 3 * Theme.spacing
        spacing: 12

        Item { Layout.fillHeight: true }
        VText {
            text: "VESKAR"
            font.pixelSize: Theme.largeTitleSize
            font.weight: Font.Bold
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
        Item { Layout.fillHeight: true }
        VButton {
            objectName: "createAccountButton"
            text: L10n.string("Create Account")
            prominent: true
            enabled: !view.model.busy
            Layout.fillWidth: true
            onClicked: view.model.createAccount()
        }
    }
}
