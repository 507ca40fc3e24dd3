// The account screen by object name: the number hidden then revealed, the copy's checkmark, and
// the store's failure in "Something Went Wrong", whose "OK" clears it.
import QtQuick
import QtTest
import Veskar.Ui
import Veskar.Account

Item {
    id: root
    width: 440
    height: 700

    TestCase {
        name: "AccountScreen"
        when: windowShown

        Component { id: screen; AccountScreen {} }

        function test_revealAndCopy() {
            const model = fixtures.screen();
            const s = createTemporaryObject(screen, root, { model: model });
            const number = findChild(s, "accountNumberText");
            compare(number.text, "•••• •••• •••• 2087");
            mouseClick(findChild(s, "revealNumberButton"));
            compare(number.text, "4821 7309 5614 2087");
            mouseClick(findChild(s, "revealNumberButton"));
            compare(number.text, "•••• •••• •••• 2087");

            const copy = findChild(s, "copyNumberButton");
            mouseClick(copy);
            mouseClick(copy);
            compare(fixtures.copies(), 2);
            verify(model.copied);
            verify(findChild(s, "deleteAccountButton").enabled);
            verify(findChild(s, "logOutButton").enabled);
        }

        function test_devicesAndRecoveryEmailArePushedAndPoppedByTheirBackButton() {
            const s = createTemporaryObject(screen, root, { model: fixtures.screen() });
            const stack = findChild(s, "accountStack");
            mouseClick(findChild(s, "devicesLink"));
            tryCompare(stack, "depth", 2);
            mouseClick(findChild(stack.currentItem, "backButton"));
            tryCompare(stack, "depth", 1);
            mouseClick(findChild(s, "recoveryEmailRow"));
            tryCompare(stack, "depth", 2);
            verify(findChild(stack.currentItem, "recoveryEmailField"));
            mouseClick(findChild(stack.currentItem, "backButton"));
            tryCompare(stack, "depth", 1);
        }

        function test_failureAlertOkClearsIt() {
            const model = fixtures.screen();
            const s = createTemporaryObject(screen, root, { model: model });
            fixtures.fail(model, "Couldn’t reach VESKAR. Check your connection and try again.");
            const alert = findChild(s, "accountErrorAlert");
            tryVerify(() => alert.opened);
            compare(alert.title, "Something Went Wrong");
            compare(alert.message, "Couldn’t reach VESKAR. Check your connection and try again.");
            mouseClick(findChild(alert.contentItem, "alertButton0"));
            tryVerify(() => !alert.visible);
            compare(fixtures.lastError(model), "");
        }
    }
}
