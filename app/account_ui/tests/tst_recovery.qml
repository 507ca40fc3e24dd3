// Recovery by e-mail: each visit of the address step starts empty and without the last visit's
// failure.
import QtQuick
import QtTest
import Veskar.Ui
import Veskar.Account

Item {
    id: root
    width: 440
    height: 700

    TestCase {
        name: "RecoverWithEmail"
        when: windowShown

        Component { id: addressStep; RecoverWithEmailView { anchors.fill: parent } }

        function test_aNewVisitStartsEmpty() {
            const recovery = fixtures.unavailableRecovery();
            const first = addressStep.createObject(root, { model: recovery });
            first.form.email = "ann@example.se";
            compare(findChild(first, "recoveryEmailField").text, "ann@example.se");
            mouseClick(findChild(first, "sendCodeButton"));
            tryCompare(first.form, "error", "Email recovery isn’t available right now. Try again later.");
            first.destroy();
            wait(0);

            const again = createTemporaryObject(addressStep, root, { model: recovery });
            compare(findChild(again, "recoveryEmailField").text, "");
            compare(again.form.error, "");
            verify(!findChild(again, "sendCodeButton").enabled);
        }
    }
}
