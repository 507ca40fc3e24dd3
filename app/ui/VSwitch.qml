// An on/off switch in the brand colour.
import QtQuick
import QtQuick.Controls.Basic
import Veskar.Ui

Switch {
    id: control

    indicator: Rectangle {
        implicitWidth: 42
        implicitHeight: 24
        x: control.mirrored ? control.leftPadding
                            : control.width - width - control.rightPadding
        y: (control.height - height) / 2
        radius: height / 2
        color: control.checked ? Theme.brandOrange : Theme.separator
        opacity: control.enabled ? 1 : 0.45

        Rectangle {
            objectName: "knob"
            width: 20
            height: 20
            radius: 10
            y: 2
            x: control.checked !== control.mirrored ? parent.width - width - 2 : 2
            color: "white"
            Behavior on x { enabled: Theme.animations; NumberAnimation { duration: 120 } }
        }
    }
    contentItem: VText {
        text: control.text
        leftPadding: control.mirrored ? control.indicator.width + control.spacing : 0
        rightPadding: control.mirrored ? 0 : control.indicator.width + control.spacing
        verticalAlignment: Text.AlignVCenter
    }
}
