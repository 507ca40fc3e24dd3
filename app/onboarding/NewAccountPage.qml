// A just created or recovered account number, and every way to keep it; "Continue" only once
// the user says it is saved.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui
import Veskar.Recovery
import Veskar.Account
import Veskar.Onboarding

OnboardingPage {
    id: page

    required property OnboardingModel model
    property bool saved: false
    property bool copied: false
    readonly property string number: model.newAccountNumber

    objectName: "newAccountPage"
    symbol: "checkmark.seal.fill"
    title: L10n.string(model.newNumberTitle)
    message: L10n.string(model.newNumberMessage)
    navigationTitle: L10n.string(model.newNumberNavigationTitle)

    ColumnLayout {
        spacing: 14
        Layout.fillWidth: true

        Rectangle {
            radius: 14
            color: Qt.rgba(Theme.separator.r, Theme.separator.g, Theme.separator.b, 0.6 * Theme.separator.a)
            implicitHeight: numberText.implicitHeight + 24
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: L10n.string("Account number ") + page.model.spokenNewAccountNumber

            VText {
                id: numberText
                objectName: "newAccountNumber"
                anchors.centerIn: parent
                width: parent.width - 24
                text: page.model.groupedNewAccountNumber
                font.family: "monospace"
                font.pixelSize: 26
                font.weight: Font.DemiBold
                wrapMode: Text.NoWrap
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 16
                horizontalAlignment: Text.AlignHCenter
                Accessible.ignored: true
            }
        }
        VButton {
            objectName: "copyNumberButton"
            text: page.copied ? L10n.string("Copied") : L10n.string("Copy Number")
            symbol: page.copied ? "checkmark" : "doc.on.doc"
            implicitHeight: 40
            Layout.alignment: Qt.AlignHCenter
            onClicked: {
                AccountClipboard.copy(page.number);
                page.copied = true;
            }
        }
        // The keeping tools side by side when their labels fit the column (in every language),
        // stacked otherwise.
        GridLayout {
            id: tools
            readonly property bool stacked: saveTool.implicitWidth + qrTool.implicitWidth
                                            + sheetTool.implicitWidth + 2 * columnSpacing
                                            > parent.width
            columns: stacked ? 1 : 3
            columnSpacing: 8
            rowSpacing: 8
            Layout.alignment: Qt.AlignHCenter
            SaveToPasswordsButton { id: saveTool; number: page.number; Layout.alignment: Qt.AlignHCenter }
            AccountQRReveal { id: qrTool; number: page.number; Layout.alignment: Qt.AlignHCenter }
            RecoverySheetButton { id: sheetTool; number: page.number; Layout.alignment: Qt.AlignHCenter }
        }
        // Anchored rather than in a row layout, which keeps the height of the lines the text had
        // before the column gave it its width (a third German line ran into the check box).
        Item {
            Layout.fillWidth: true
            implicitHeight: keyringNote.implicitHeight
            VSymbol {
                id: keySymbol
                anchors.left: parent.left
                anchors.top: parent.top
                name: "key.fill"
                size: 14
                color: Theme.secondaryText
            }
            VText {
                id: keyringNote
                anchors.left: keySymbol.right
                anchors.leftMargin: 8
                anchors.right: parent.right
                text: L10n.string("Your account number is saved only in this computer’s keyring. Nothing syncs it to your other devices.")
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
        }
        CheckBox {
            id: savedBox
            objectName: "savedCheckbox"
            checked: page.saved
            onToggled: page.saved = checked
            text: L10n.string("I saved my account number")
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSize
            Layout.alignment: Qt.AlignHCenter
            indicator: Rectangle {
                implicitWidth: 20
                implicitHeight: 20
                x: savedBox.mirrored ? savedBox.width - width : 0
                anchors.verticalCenter: parent.verticalCenter
                radius: 5
                color: savedBox.checked ? Theme.brandOrange : Theme.surface
                border.width: savedBox.checked ? 0 : 1.5
                border.color: Theme.secondaryText
                VSymbol {
                    visible: savedBox.checked
                    name: "checkmark"
                    size: 14
                    color: Theme.onAccent
                    anchors.centerIn: parent
                }
            }
            contentItem: VText {
                text: savedBox.text
                leftPadding: savedBox.mirrored ? 0 : savedBox.indicator.width + savedBox.spacing
                rightPadding: savedBox.mirrored ? savedBox.indicator.width + savedBox.spacing : 0
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.NoWrap
            }
        }
    }

    actions: [
        VButton {
            objectName: "continueButton"
            text: L10n.string("Continue")
            prominent: true
            enabled: page.saved
            implicitHeight: 44
            Layout.fillWidth: true
            onClicked: page.model.acknowledgeNewNumber()
        }
    ]

    // Return is the default button.
    Keys.onReturnPressed: if (page.saved) page.model.acknowledgeNewNumber()
    Keys.onEnterPressed: if (page.saved) page.model.acknowledgeNewNumber()
}
