// A modal alert: title, message and up to three buttons, the first one the default (prominent).
// `buttons` holds {text, role} objects, role one of "default", "cancel", "destructive"; the alert
// closes and emits `chosen(index)` on a press (Escape counts as the cancel button, if any).
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Veskar.Ui

Popup {
    id: alert

    property string title
    property string message
    property var buttons: [{ text: L10n.string("OK"), role: "default" }]
    signal chosen(int index)

    function cancelIndex() {
        for (let i = 0; i < buttons.length; ++i)
            if (buttons[i].role === "cancel") return i;
        return -1;
    }

    parent: T.Overlay.overlay
    modal: true
    focus: true
    closePolicy: cancelIndex() >= 0 ? Popup.CloseOnEscape : Popup.NoAutoClose
    anchors.centerIn: parent
    width: parent ? Math.min(parent.width - 4 * Theme.spacing, 340) : 340
    padding: Theme.spacing + 8
    // The pressed button, or the cancel button when Escape closed the alert.
    property int choice: -1
    onOpened: choice = -1
    onClosed: {
        const index = choice >= 0 ? choice : cancelIndex();
        if (index >= 0) chosen(index);
    }

    T.Overlay.modal: Rectangle { color: Theme.dim }
    background: Rectangle { color: Theme.surface; radius: Theme.radius + 4 }

    contentItem: ColumnLayout {
        spacing: Theme.spacing

        VText {
            objectName: "alertTitle"
            text: alert.title
            font.pixelSize: Theme.titleSize
            font.weight: Font.DemiBold
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
        VText {
            objectName: "alertMessage"
            visible: alert.message.length > 0
            text: alert.message
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
        Repeater {
            model: alert.buttons
            VButton {
                objectName: "alertButton" + index
                text: modelData.text
                prominent: modelData.role === "default"
                destructive: modelData.role === "destructive"
                Layout.fillWidth: true
                onClicked: { alert.choice = index; alert.close(); }
            }
        }
    }
}
