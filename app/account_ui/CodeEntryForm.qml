// A form taking the 6-digit code sent by e-mail: submitted by itself once complete, a failure
// shown under the field, and the resend button after its one-minute wait.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui
import Veskar.Account

ColumnLayout {
    id: entry

    required property CodeEntryFormModel form
    // The header's message, already built around the isolated address.
    property string message

    spacing: Theme.spacing
    Layout.fillWidth: true

    FormHero {
        symbol: "envelope.open.fill"
        title: L10n.string("Check Your Email")
        message: entry.message
    }

    VCard {
        Layout.fillWidth: true
        VTextField {
            id: field
            objectName: "oneTimeCodeField"
            placeholderText: "000000"
            text: entry.form.code
            horizontalAlignment: TextInput.AlignHCenter
            font.family: "monospace"
            font.pixelSize: Theme.titleSize
            font.weight: Font.DemiBold
            font.letterSpacing: 6
            implicitHeight: 48
            inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhNoPredictiveText
            focus: true
            Accessible.name: L10n.string("Code")
            Layout.fillWidth: true
            onTextEdited: entry.form.code = text
            onAccepted: entry.form.submit()
            Component.onCompleted: forceActiveFocus()
        }
    }
    InlineError {
        visible: entry.form.error.length > 0
        message: entry.form.error
    }
    FormFooter {
        visible: entry.form.error.length === 0
        text: L10n.string("The code expires after a few minutes. Didn’t get it? Check your junk folder or resend it.")
    }

    FormPrimaryButton {
        objectName: "verifyButton"
        title: L10n.string("Verify")
        working: entry.form.working
        refused: !entry.form.canVerify
        onClicked: entry.form.submit()
    }

    VButton {
        objectName: "resendCodeButton"
        text: entry.form.resendWait.length > 0
              ? L10n.string("Resend Code in %@", [entry.form.resendWait])
              : L10n.string("Resend Code")
        enabled: entry.form.resendEnabled
        Layout.fillWidth: true
        onClicked: entry.form.resend()
    }
}
