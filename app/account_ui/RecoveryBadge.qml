// A symbol in white on a square of rounded corners filled with a gradient of `color`.
import QtQuick
import Veskar.Ui

Rectangle {
    id: badge

    property string symbol
    property real size: 36
    property color color: Theme.brandOrange

    width: size
    height: size
    radius: 0.24 * size
    Accessible.ignored: true
    gradient: Gradient {
        GradientStop { position: 0; color: Qt.lighter(badge.color, 1.18) }
        GradientStop { position: 1; color: badge.color }
    }

    VSymbol {
        anchors.centerIn: parent
        name: badge.symbol
        size: Math.round(0.46 * badge.size)
        color: "white"
    }
}
