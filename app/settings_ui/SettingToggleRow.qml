// A settings row with a switch: the tiled label, an info button, and the switch, which a locked
// row (enabled false) shows but does not let change.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui

RowLayout {
    id: row

    property string title
    property string systemImage
    property color color: Theme.brandGray
    property bool isOn: false
    property bool rowEnabled: true
    property string infoTitle
    property string infoAccessibilityLabel
    property string infoMessage
    property alias toggle: toggle

    // The user's change; the owner decides what the switch then shows.
    signal toggled(bool on)

    spacing: 4

    SettingLabel {
        title: row.title
        systemImage: row.systemImage
        color: row.color
        secondary: !row.rowEnabled
        Accessible.ignored: true
        Layout.fillWidth: false
    }
    SettingInfoButton {
        visible: row.infoMessage.length > 0
        title: row.infoTitle
        accessibilityLabel: row.infoAccessibilityLabel
        message: row.infoMessage
    }
    Item { Layout.fillWidth: true }
    VSwitch {
        id: toggle
        Accessible.name: row.title
        enabled: row.rowEnabled
        checked: row.isOn
        onToggled: {
            const wanted = checked;
            // Back to the model's value; the model's change signal moves it if it took.
            checked = Qt.binding(() => row.isOn);
            row.toggled(wanted);
        }
    }
}
