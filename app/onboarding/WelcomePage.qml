// The first onboarding page: the product, what an account is here, and the ways in (create an
// account, sign in, recover), with the terms and privacy links.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui
import Veskar.Onboarding

Item {
    id: page

    required property OnboardingModel model

    objectName: "welcomePage"
    implicitWidth: 440
    implicitHeight: 700

    IdleBackdrop { anchors.fill: parent }

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 28
        anchors.rightMargin: 28
        anchors.bottomMargin: 24
        spacing: 0

        Item { Layout.fillHeight: true }
        SymbolDisc {
            diameter: 148
            symbolSize: 84
            image: "qrc:/qt/qml/Veskar/Ui/images/veskar-mark.svg"
            Layout.alignment: Qt.AlignHCenter
        }
        VText {
            objectName: "productName"
            text: L10n.string("VESKAR")
            font.pixelSize: Theme.largeTitleSize
            font.weight: Font.Bold
            horizontalAlignment: Text.AlignHCenter
            Layout.topMargin: 20
            Layout.fillWidth: true
        }
        VText {
            text: L10n.string("No email, no name, no password. Your account is a 16-digit number only you hold.")
            color: Theme.secondaryText
            horizontalAlignment: Text.AlignHCenter
            Layout.topMargin: 8
            Layout.fillWidth: true
        }
        Item { Layout.fillHeight: true }

        ColumnLayout {
            spacing: 12
            Layout.fillWidth: true

            VButton {
                objectName: "createAccountButton"
                text: page.model.busy ? "" : L10n.string("Create Account")
                prominent: true
                enabled: !page.model.busy
                implicitHeight: 44
                Layout.fillWidth: true
                Accessible.name: L10n.string("Create Account")
                onClicked: page.model.startCreate()
                VBusyIndicator {
                    objectName: "createAccountProgress"
                    anchors.centerIn: parent
                    running: page.model.busy
                    visible: page.model.busy
                    size: 20
                }
            }
            VButton {
                objectName: "haveAccountButton"
                text: L10n.string("I Have an Account")
                enabled: !page.model.busy
                implicitHeight: 44
                Layout.fillWidth: true
                onClicked: page.model.showSignIn()
            }
            VButton {
                objectName: "recoverAccountButton"
                text: L10n.string("Recover Account")
                enabled: !page.model.busy
                font.weight: Font.DemiBold
                background: Item {}
                Layout.alignment: Qt.AlignHCenter
                onClicked: page.model.showRecover()
            }
            Row {
                spacing: 16
                Layout.alignment: Qt.AlignHCenter
                LinkText {
                    objectName: "termsLink"
                    text: L10n.string("Terms of Use")
                    url: page.model.termsOfUseURL
                }
                LinkText {
                    objectName: "privacyLink"
                    text: L10n.string("Privacy Policy")
                    url: page.model.privacyPolicyURL
                }
            }
        }
    }
}
