// The full-width prominent button of a form; a progress indicator replaces its title while its
// work runs.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui

VButton {
    id: button

    property bool working: false
    property bool refused: false
    property string title

    prominent: true
    enabled: !working && !refused
    text: working ? "" : title
    font.weight: Font.DemiBold
    Layout.fillWidth: true

    VBusyIndicator {
        anchors.centerIn: parent
        visible: button.working
        size: 18
    }
}
