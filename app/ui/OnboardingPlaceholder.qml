// What the window shows while signed out until the onboarding screens exist: create an account
// or sign in with an account number.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui

Rectangle {
    id: view

    property bool busy: false
    property string errorText
    signal createAccountRequested()
    signal loginRequested(string accountNumber)

    objectName: "onboardingPlaceholder"
    color: Theme.background
    implicitWidth: 440
    implicitHeight: 700

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 3 * Theme.spacing
        spacing: 2 * Theme.spacing

        Item { Layout.fillHeight: true }
        VBrandLogo { markHeight: 36; Layout.alignment: Qt.AlignHCenter }
        VText {
            text: L10n.string("Private by design. No e-mail, no name, just an account number.")
            color: Theme.secondaryText
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
        Item { Layout.fillHeight: true }
        VTextField {
            id: number
            objectName: "accountNumberField"
            placeholderText: L10n.string("Account number")
            font.family: Theme.fontFamily
            enabled: !view.busy
            Layout.fillWidth: true
        }
        VButton {
            objectName: "loginButton"
            text: L10n.string("Log In")
            enabled: !view.busy && number.text.length > 0
            Layout.fillWidth: true
            onClicked: view.loginRequested(number.text)
        }
        VButton {
            objectName: "createAccountButton"
            text: L10n.string("Create Account")
            prominent: true
            enabled: !view.busy
            Layout.fillWidth: true
            onClicked: view.createAccountRequested()
        }
        VText {
            objectName: "errorText"
            visible: view.errorText.length > 0
            text: view.errorText
            color: Theme.danger
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
    }
}
