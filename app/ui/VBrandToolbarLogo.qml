// The brand mark as a toolbar's principal item: kept at its own size, 4 points of room on the
// leading and trailing sides.
import QtQuick
import Veskar.Ui

Item {
    id: item

    property real markHeight: 18

    implicitWidth: logo.implicitWidth + 8
    implicitHeight: logo.implicitHeight
    width: implicitWidth
    height: implicitHeight

    VBrandLogo {
        id: logo
        objectName: "toolbarBrandLogo"
        x: 4
        markHeight: item.markHeight
    }
}
