// Text that is never read as markup: outside data (relay ids, account texts) shows as written.
// The alignment is explicit so that a right-to-left layout mirrors it: left-aligned by its own
// direction, English and figures would stay on the left of an Arabic window.
import QtQuick
import Veskar.Ui

Text {
    textFormat: Text.PlainText
    horizontalAlignment: Text.AlignLeft
    color: Theme.text
    font.family: Theme.fontFamily
    font.pixelSize: Theme.fontSize
    wrapMode: Text.Wrap
    elide: Text.ElideNone
}
