// The small secondary text under a settings section.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui

VText {
    color: Theme.secondaryText
    font.pixelSize: Theme.captionSize
    wrapMode: Text.WordWrap
    Layout.fillWidth: true
}
