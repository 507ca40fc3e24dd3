// The onboarding flow: the welcome page or, while a new number waits to be acknowledged, the
// new-number page, with sign-in and recovery pushed over it. One alert shows the account
// store's errors for every page; "Create Account" asks first when a number is saved here.
import QtQuick
import QtQuick.Controls.Basic
import Veskar.Ui
import Veskar.Account
import Veskar.Onboarding

Item {
    id: view

    required property OnboardingModel model
    // Recovery by e-mail (the shell's accountRecovery); the recovery routes need it.
    property EmailRecoveryModel recovery

    // The title of the page in front, which the window carries (empty: the page has none).
    readonly property string navigationTitle: titleOf(stack.currentItem)

    objectName: "onboardingView"
    implicitWidth: 440
    implicitHeight: 700

    // A number saved on this device signs in without asking the service, when onboarding opens
    // and whenever the application comes back to the front.
    Component.onCompleted: {
        view.model.adoptSavedNumber();
        syncPopups();
    }
    Connections {
        target: Qt.application
        function onStateChanged() {
            if (Qt.application.state === Qt.ApplicationActive) view.model.adoptSavedNumber();
        }
    }
    Connections {
        target: view.recovery
        function onCodeSent(email) { view.model.showRecoverCode(email); }
    }

    VNavigationStack {
        id: stack
        objectName: "onboardingStack"
        anchors.fill: parent
        router: view.model.router
        views: ({
            root: rootPage,
            signIn: signInPage,
            recover: recoverPage,
            recoverEmail: recoverEmailPage,
            recoverCode: recoverCodePage
        })
    }

    ToolButton {
        objectName: "backButton"
        visible: view.model.router.depth > 1
        x: view.LayoutMirroring.enabled ? view.width - width - 12 : 12
        y: 12
        Accessible.name: L10n.string("Back")
        onClicked: view.model.back()
        contentItem: VSymbol { name: "chevron.left"; size: 18; color: Theme.brandOrange; mirror: view.LayoutMirroring.enabled }
        background: Item {}
    }

    Component {
        id: rootPage
        Loader {
            sourceComponent: view.model.newAccountNumber.length > 0 ? newAccountPage : welcomePage
        }
    }
    Component { id: welcomePage; WelcomePage { model: view.model } }
    Component { id: newAccountPage; NewAccountPage { model: view.model; focus: true } }
    Component { id: signInPage; SignInPage { model: view.model } }
    Component {
        id: recoverPage
        RecoverAccountView { onRecoverWithEmail: view.model.showRecoverEmail() }
    }
    Component { id: recoverEmailPage; RecoverWithEmailView { model: view.recovery } }
    Component { id: recoverCodePage; RecoverCodeView { model: view.recovery } }

    VAlert {
        id: createDialog
        objectName: "createAccountDialog"
        title: L10n.string("Create a new account?")
        message: view.model.rememberedSuffix.length > 0
                 ? L10n.string("This device has a saved account number ending in %@.", [view.model.rememberedSuffix])
                 : ""
        buttons: [
            { text: L10n.string("Use Saved Number"), role: "default" },
            { text: L10n.string("Create New Account"), role: "" },
            { text: L10n.string("Cancel"), role: "cancel" }
        ]
        onChosen: (index) => {
            if (index === 0) view.model.useSavedNumberChosen();
            else if (index === 1) view.model.createNewAccountChosen();
            else view.model.cancelCreate();
        }
    }

    VAlert {
        id: errorAlert
        objectName: "errorAlert"
        title: L10n.string("Something Went Wrong")
        // Already localized by the store.
        message: view.model.lastError
        buttons: [{ text: L10n.string("OK"), role: "cancel" }]
        onChosen: view.model.clearError()
    }

    // The root page sits in a Loader.
    function titleOf(page) {
        if (!page) return "";
        if (page.navigationTitle !== undefined) return page.navigationTitle;
        return page.item ? titleOf(page.item) : "";
    }

    function syncPopups() {
        if (model.confirmCreate && !createDialog.opened) createDialog.open();
        if (!model.confirmCreate && createDialog.opened) createDialog.close();
        if (model.lastError.length > 0 && !errorAlert.opened) errorAlert.open();
        if (model.lastError.length === 0 && errorAlert.opened) errorAlert.close();
    }
    Connections {
        target: view.model
        function onConfirmCreateChanged() { view.syncPopups(); }
        function onAccountChanged() { view.syncPopups(); }
    }
}
