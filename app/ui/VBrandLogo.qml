// The brand mark: the mark image and the product name, every measure derived from markHeight;
// one accessibility element named after the product.
import QtQuick
import Veskar.Ui

Row {
    id: logo

    property real markHeight: 18

    spacing: 0.3 * markHeight
    Accessible.role: Accessible.StaticText
    Accessible.name: L10n.string("VESKAR")
    Accessible.ignored: false

    Image {
        objectName: "brandMark"
        source: "images/veskar-mark.svg"
        // The artwork is square.
        height: logo.markHeight
        width: logo.markHeight
        sourceSize: Qt.size(2 * logo.markHeight, 2 * logo.markHeight)
        fillMode: Image.PreserveAspectFit
        anchors.verticalCenter: parent.verticalCenter
        Accessible.ignored: true
    }
    VText {
        objectName: "brandName"
        text: L10n.string("VESKAR")
        font.pixelSize: 0.8 * logo.markHeight
        font.weight: Font.Bold
        wrapMode: Text.NoWrap
        anchors.verticalCenter: parent.verticalCenter
        Accessible.ignored: true
    }
}
