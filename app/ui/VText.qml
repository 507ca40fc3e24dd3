// Text that is never read as markup: outside data (relay ids, account texts) shows as written.
import QtQuick
import Veskar.Ui

Text {
    textFormat: Text.PlainText
    color: Theme.text
    font.family: Theme.fontFamily
    font.pixelSize: Theme.fontSize
    wrapMode: Text.Wrap
    elide: Text.ElideNone
}
