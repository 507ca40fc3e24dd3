// The window's background: the window colour with a wash of the phase's tint over its upper part,
// cross-fading when the tint changes.
import QtQuick
import Veskar.Ui

Rectangle {
    id: backdrop

    // A Theme colour name ("BrandGray", "BrandOrange", "warning", "danger").
    property string tint: "BrandGray"
    // The mesh look (newer systems) spreads the wash further down; otherwise the wash is a linear
    // gradient from the top edge to the centre.
    property bool mesh: false
    property bool reduceMotion: false

    property color tintColor: Theme.color(tint)

    objectName: "stateBackdrop"
    color: Theme.background

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop {
                position: 0
                color: Qt.rgba(backdrop.tintColor.r, backdrop.tintColor.g, backdrop.tintColor.b,
                               backdrop.mesh ? 0.34 : 0.25)
            }
            GradientStop {
                position: backdrop.mesh ? 0.42 : 0.5
                color: Qt.rgba(backdrop.tintColor.r, backdrop.tintColor.g, backdrop.tintColor.b,
                               backdrop.mesh ? 0.12 : 0)
            }
            GradientStop { position: 1; color: "transparent" }
        }
    }

    Behavior on tintColor {
        enabled: Theme.animations && !backdrop.reduceMotion
        ColorAnimation { duration: 600; easing.type: Easing.InOutQuad }
    }
}
