// One total tile of the history: the day's (or month's) sum, then download and upload.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui

ColumnLayout {
    id: tile

    // {title, total, download, upload, accessibleValue}
    required property var figures

    spacing: 4
    Accessible.role: Accessible.StaticText
    Accessible.name: figures.title
    Accessible.description: figures.accessibleValue

    VText {
        text: tile.figures.title
        color: Theme.secondaryText
        font.weight: Font.DemiBold
    }
    VText {
        Layout.fillWidth: true
        text: tile.figures.total
        font.pixelSize: Theme.titleSize
        font.weight: Font.DemiBold
        wrapMode: Text.NoWrap
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: Math.round(Theme.titleSize * 0.6)
        elide: Text.ElideRight
    }
    Flow {
        Layout.fillWidth: true
        spacing: 10
        Repeater {
            model: [
                { symbol: "arrow.down.circle.fill", tint: Theme.brandOrange, amount: tile.figures.download },
                { symbol: "arrow.up.circle.fill", tint: "#0A84FF", amount: tile.figures.upload }
            ]
            delegate: Row {
                required property var modelData
                spacing: 4
                VSymbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: modelData.symbol
                    color: modelData.tint
                    size: 13
                }
                VText {
                    anchors.verticalCenter: parent.verticalCenter
                    text: modelData.amount
                    wrapMode: Text.NoWrap
                    font.pixelSize: Theme.captionSize
                    color: Theme.secondaryText
                }
            }
        }
    }
}
