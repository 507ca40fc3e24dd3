// A control label that is never read as markup; secondary: the caption style. Aligned explicitly
// so that a right-to-left layout mirrors it.
import QtQuick
import QtQuick.Controls.Basic
import Veskar.Ui

Label {
    property bool secondary: false

    textFormat: Text.PlainText
    horizontalAlignment: Text.AlignLeft
    color: secondary ? Theme.secondaryText : Theme.text
    font.family: Theme.fontFamily
    font.pixelSize: secondary ? Theme.captionSize : Theme.fontSize
}
