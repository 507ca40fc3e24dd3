// The explanatory caption under a section.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui

VText {
    color: Theme.secondaryText
    font.pixelSize: Theme.captionSize
    Layout.fillWidth: true
    Layout.leftMargin: 4
    Layout.rightMargin: 4
}
