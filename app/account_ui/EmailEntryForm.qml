// A form asking for an e-mail address: checked locally (the send button stays off for a refused
// address) and handed to its model's send, whose failure shows under the field.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui
import Veskar.Account

ColumnLayout {
    id: entry

    required property EmailEntryFormModel form
    property string symbol
    property string title
    property string message
    property string footer

    spacing: Theme.spacing
    Layout.fillWidth: true

    FormHero {
        symbol: entry.symbol
        title: entry.title
        message: entry.message
    }

    VCard {
        Layout.fillWidth: true
        VLabel { text: L10n.string("Email") }
        VTextField {
            id: field
            objectName: "recoveryEmailField"
            placeholderText: L10n.string("name@example.com")
            text: entry.form.email
            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoPredictiveText
            focus: true
            Accessible.name: L10n.string("Email")
            Layout.fillWidth: true
            onTextEdited: entry.form.email = text
            onAccepted: entry.form.submit()
            Component.onCompleted: forceActiveFocus()
        }
    }
    InlineError {
        visible: entry.form.error.length > 0
        message: entry.form.error
    }
    FormFooter {
        objectName: "emailFooter"
        visible: entry.form.error.length === 0
        text: entry.footer
    }

    FormPrimaryButton {
        objectName: "sendCodeButton"
        title: L10n.string("Send Code")
        working: entry.form.working
        refused: !entry.form.canSend
        onClicked: entry.form.submit()
    }
}
