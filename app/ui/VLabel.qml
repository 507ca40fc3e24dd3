// A control label that is never read as markup; secondary: the caption style.
import QtQuick
import QtQuick.Controls.Basic
import Veskar.Ui

Label {
    property bool secondary: false

    textFormat: Text.PlainText
    color: secondary ? Theme.secondaryText : Theme.text
    font.family: Theme.fontFamily
    font.pixelSize: secondary ? Theme.captionSize : Theme.fontSize
}
