// The spinner shown while an operation runs; a still ring when animations are off.
import QtQuick
import QtQuick.Controls.Basic
import Veskar.Ui

BusyIndicator {
    id: control

    property int size: 20

    implicitWidth: size
    implicitHeight: size
    padding: 0

    contentItem: Item {
        Rectangle {
            id: ring
            anchors.fill: parent
            radius: width / 2
            color: "transparent"
            border.width: Math.max(2, control.size / 8)
            border.color: Theme.separator
        }
        Rectangle {
            width: ring.border.width * 1.6
            height: width
            radius: width / 2
            color: Theme.brandOrange
            x: (parent.width - width) / 2 + (parent.width - ring.border.width) / 2 * Math.sin(angle * Math.PI / 180)
            y: (parent.height - height) / 2 - (parent.height - ring.border.width) / 2 * Math.cos(angle * Math.PI / 180)

            property real angle: 45
            NumberAnimation on angle {
                running: control.running && control.visible && Theme.animations
                from: 0
                to: 360
                duration: 900
                loops: Animation.Infinite
            }
        }
    }
}
