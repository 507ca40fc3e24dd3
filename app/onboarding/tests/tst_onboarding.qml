// The account gate and the onboarding pages over an in-memory account service: onboarding opens
// on its welcome page after every sign-out, a paste of no text leaves the number as it was, and
// the new-number page titles the window.
import QtQuick
import QtTest
import Veskar.Ui
import Veskar.Onboarding

Item {
    id: root
    width: 440
    height: 700

    Component {
        id: gateComponent
        AccountGate {
            anchors.fill: parent
            content: Component { Item { objectName: "homeContent" } }
        }
    }
    Component { id: signInComponent; SignInPage { anchors.fill: parent } }

    TestCase {
        name: "Onboarding"
        when: windowShown

        function test_signOutReopensTheWelcomePage() {
            const model = fixtures.onboarding();
            const gate = createTemporaryObject(gateComponent, root, { model: model });
            mouseClick(findChild(gate, "haveAccountButton"));
            tryVerify(() => findChild(gate, "signInPage") !== null);

            fixtures.signIn(model);
            tryVerify(() => findChild(gate, "homeContent") !== null);
            fixtures.logOut(model);
            tryVerify(() => findChild(gate, "onboardingView") !== null);
            compare(model.router.depth, 1);
            verify(findChild(gate, "welcomePage") !== null);
            compare(findChild(gate, "signInPage"), null);
        }

        function test_paste_data() {
            return [
                { tag: "empty clipboard", clipboard: null, field: "1234 5678 1234 5678", canSubmit: true },
                { tag: "image only", clipboard: "image", field: "1234 5678 1234 5678", canSubmit: true },
                { tag: "a number with hyphens", clipboard: "8765-4321-8765-4321",
                  field: "8765 4321 8765 4321", canSubmit: true },
                { tag: "text without digits", clipboard: "no digits here", field: "", canSubmit: false },
            ];
        }

        function test_paste(data) {
            const page = createTemporaryObject(signInComponent, root, { model: fixtures.onboarding() });
            const field = findChild(page, "accountNumberField");
            field.forceActiveFocus();
            for (const digit of "1234567812345678") keyClick(digit);
            compare(field.text, "1234 5678 1234 5678");
            if (data.clipboard === null) fixtures.clearClipboard();
            else if (data.clipboard === "image") fixtures.setClipboardImage();
            else fixtures.setClipboardText(data.clipboard);

            mouseClick(findChild(page, "pasteButton"));
            compare(field.text, data.field);
            compare(page.form.text, data.field);
            compare(findChild(page, "signInButton").enabled, data.canSubmit);
        }

        function test_newNumberTitlesTheWindow_data() {
            return [
                { tag: "created", make: "createAccount", title: "Account Created" },
                { tag: "recovered", make: "recoverAccount", title: "Account Recovered" },
            ];
        }

        function test_newNumberTitlesTheWindow(data) {
            const model = fixtures.onboarding();
            const gate = createTemporaryObject(gateComponent, root, { model: model });
            compare(gate.navigationTitle, "");
            fixtures[data.make](model);
            tryVerify(() => findChild(gate, "newAccountPage") !== null);
            compare(gate.navigationTitle, data.title);
            model.acknowledgeNewNumber();
            tryVerify(() => findChild(gate, "homeContent") !== null);
            compare(gate.navigationTitle, "");
        }
    }
}
