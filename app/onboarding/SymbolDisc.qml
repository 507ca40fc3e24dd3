// A symbol or image centred in a round disc of the surface colour; decoration only.
import QtQuick
import Veskar.Ui

Rectangle {
    id: disc

    property string symbol
    property url image
    property int diameter: 88
    property int symbolSize: 34

    width: diameter
    height: diameter
    radius: diameter / 2
    color: Qt.rgba(Theme.surface.r, Theme.surface.g, Theme.surface.b, 0.85)
    border.width: 1
    border.color: Theme.separator
    Accessible.ignored: true

    VSymbol {
        visible: disc.symbol.length > 0
        name: disc.symbol
        size: disc.symbolSize
        color: Theme.brandOrange
        anchors.centerIn: parent
    }
    Image {
        visible: disc.image.toString().length > 0
        source: disc.image
        width: disc.symbolSize
        height: disc.symbolSize
        sourceSize: Qt.size(2 * disc.symbolSize, 2 * disc.symbolSize)
        fillMode: Image.PreserveAspectFit
        anchors.centerIn: parent
    }
}
