// Sign-in with the 16-digit number: a field that keeps the number grouped by four, a digit
// counter, and the Sign In button; failures come back as the onboarding alert.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui
import Veskar.Onboarding

OnboardingPage {
    id: page

    required property OnboardingModel model
    // The page's own form: a fresh, empty one each time the page opens.
    readonly property SignInForm form: SignInForm { model: page.model }

    objectName: "signInPage"
    symbol: "key.horizontal.fill"
    title: L10n.string("Sign In")
    navigationTitle: L10n.string("Sign In")
    message: L10n.string("Enter the 16 digits you saved when you created your account.")

    // Text the page opens with (previews); empty in the application.
    property string prefill

    Component.onCompleted: {
        if (prefill.length > 0) {
            form.text = prefill;
            field.text = form.text;
        }
        field.forceActiveFocus();
    }

    ColumnLayout {
        spacing: 8
        Layout.fillWidth: true

        Rectangle {
            objectName: "entryBox"
            radius: 14
            color: Qt.rgba(Theme.separator.r, Theme.separator.g, Theme.separator.b, 0.6 * Theme.separator.a)
            border.width: 1.5
            border.color: field.activeFocus ? Qt.rgba(Theme.brandOrange.r, Theme.brandOrange.g, Theme.brandOrange.b, 0.8) : "transparent"
            Behavior on border.color { ColorAnimation { duration: Theme.animations ? 150 : 0; easing.type: Easing.OutQuad } }
            implicitHeight: 56
            Layout.fillWidth: true

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                spacing: 10

                TextField {
                    id: field
                    objectName: "accountNumberField"
                    placeholderText: "0000 0000 0000 0000"
                    placeholderTextColor: Theme.secondaryText
                    color: Theme.text
                    font.family: "monospace"
                    font.pixelSize: 22
                    font.weight: Font.Medium
                    horizontalAlignment: TextInput.AlignHCenter
                    inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhNoPredictiveText
                    background: Item {}
                    Accessible.name: L10n.string("Account Number")
                    Layout.fillWidth: true
                    onTextEdited: page.form.text = text
                    // The kept text wins over the keystroke (a letter, a 17th digit).
                    Connections {
                        target: page.form
                        function onTextChanged() {
                            if (field.text !== page.form.text) field.text = page.form.text;
                        }
                    }
                    Keys.onReturnPressed: page.form.submit()
                    Keys.onEnterPressed: page.form.submit()
                }
                ToolButton {
                    objectName: "pasteButton"
                    Accessible.name: L10n.string("Paste")
                    // An empty or non-text clipboard leaves the field and the number as they are.
                    onClicked: page.form.pasteClipboard()
                    contentItem: VSymbol { name: "doc.on.doc"; size: 18; color: Theme.secondaryText }
                    background: Item {}
                }
            }
        }
        VText {
            objectName: "digitCounter"
            text: page.form.counter
            font.family: "monospace"
            font.pixelSize: Theme.captionSize
            color: page.form.complete ? Theme.brandOrange : Theme.secondaryText
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
            Accessible.ignored: true
        }
    }

    actions: [
        VButton {
            objectName: "signInButton"
            text: page.form.busy ? "" : L10n.string("Sign In")
            prominent: true
            enabled: page.form.canSubmit
            implicitHeight: 44
            Layout.fillWidth: true
            Accessible.name: L10n.string("Sign In")
            onClicked: page.form.submit()
            VBusyIndicator {
                objectName: "signInProgress"
                anchors.centerIn: parent
                running: page.form.busy
                visible: page.form.busy
                size: 18
            }
        },
        VButton {
            objectName: "forgotNumberButton"
            text: L10n.string("Forgot Your Account Number?")
            background: Item {}
            Layout.alignment: Qt.AlignHCenter
            onClicked: page.model.showRecover()
        }
    ]
}
