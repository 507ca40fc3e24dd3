// The main window "main": onboarding while signed out, the home view otherwise, both driven by
// the shell model until the real screens replace the placeholders.
import QtQuick
import QtQuick.Window
import Veskar.Ui

Window {
    id: window

    // The ShellModel (C++).
    required property QtObject shell

    objectName: "main"
    title: L10n.string("VESKAR")
    minimumWidth: 420
    minimumHeight: 620
    width: 440
    height: 700
    color: Theme.background

    Item {
        anchors.fill: parent
        LayoutMirroring.enabled: L10n.rightToLeft
        LayoutMirroring.childrenInherit: true

        Loader {
            anchors.fill: parent
            sourceComponent: window.shell.signedIn ? home : onboarding
        }
    }

    Component {
        id: home
        HomePlaceholder {
            phaseLabel: L10n.string(window.shell.phaseLabel)
            relayId: window.shell.relayId
            actionText: L10n.string(window.shell.actionText)
            actionProminent: window.shell.actionProminent
            actionEnabled: window.shell.actionEnabled
            failureText: window.shell.failureText
            onActionRequested: window.shell.toggle()
        }
    }

    Component {
        id: onboarding
        OnboardingPlaceholder {
            busy: window.shell.accountBusy
            errorText: window.shell.accountError
            onCreateAccountRequested: window.shell.createAccount()
            onLoginRequested: (accountNumber) => window.shell.signIn(accountNumber)
        }
    }
}
