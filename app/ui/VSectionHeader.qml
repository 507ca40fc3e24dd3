// The caption above a group of rows.
import QtQuick
import Veskar.Ui

VText {
    color: Theme.secondaryText
    font.pixelSize: Theme.captionSize
    font.weight: Font.DemiBold
    font.capitalization: Font.AllUppercase
    topPadding: Theme.spacing
    bottomPadding: 4
    wrapMode: Text.NoWrap
    elide: Text.ElideRight
}
