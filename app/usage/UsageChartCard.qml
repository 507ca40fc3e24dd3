// The 30-day chart with its header (the total, or the picked day) and the legend per direction.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui
import Veskar.Usage

ColumnLayout {
    id: card

    required property var model
    readonly property color uploadColor: "#0A84FF"
    property alias chart: chart

    spacing: 14

    ColumnLayout {
        objectName: "usageChartHeader"
        spacing: 2
        Accessible.role: Accessible.StaticText
        Accessible.name: headerTitle.text + ", " + headerAmount.text

        VText {
            id: headerTitle
            objectName: "usageHeaderTitle"
            text: card.model.headerTitle
            color: Theme.secondaryText
        }
        VText {
            id: headerAmount
            objectName: "usageHeaderAmount"
            text: card.model.headerAmount
            font.pixelSize: Theme.titleSize
            font.weight: Font.DemiBold
        }
    }

    UsageBarChart {
        id: chart
        objectName: "usageBarChart"
        Layout.fillWidth: true
        Layout.preferredHeight: 200
        bars: card.model.bars
        axisMarks: card.model.axisMarks
        selectedIndex: card.model.selectedIndex
        downloadColor: Theme.brandOrange
        uploadColor: card.uploadColor
        gridColor: Theme.separator
        labelColor: Theme.secondaryText
        fontFamily: Theme.fontFamily
        onBarClicked: (index) => { card.model.selectedIndex = index }

        // The painted bars for assistive technology: per day its date, read with the amount of
        // each direction (upload stacked over download).
        Repeater {
            model: chart.bars
            delegate: Item {
                id: column
                required property var modelData
                required property int index
                readonly property rect area: chart.width > 0 && chart.height > 0 && chart.bars.length > 0
                                             ? chart.columnRect(index) : Qt.rect(0, 0, 0, 0)
                x: area.x
                y: area.y
                width: area.width
                height: area.height

                Item {
                    objectName: "usageBar." + column.index + ".upload"
                    width: parent.width
                    height: parent.height / 2
                    Accessible.role: Accessible.StaticText
                    Accessible.name: column.modelData.label
                    Accessible.description: column.modelData.uploadValue
                }
                Item {
                    objectName: "usageBar." + column.index + ".download"
                    y: parent.height / 2
                    width: parent.width
                    height: parent.height / 2
                    Accessible.role: Accessible.StaticText
                    Accessible.name: column.modelData.label
                    Accessible.description: column.modelData.downloadValue
                }
            }
        }
    }

    RowLayout {
        spacing: 16
        Repeater {
            model: [
                { title: L10n.string("Download"), tint: Theme.brandOrange, amount: card.model.legendDownload },
                { title: L10n.string("Upload"), tint: card.uploadColor, amount: card.model.legendUpload }
            ]
            delegate: RowLayout {
                required property var modelData
                spacing: 6
                Accessible.role: Accessible.StaticText
                Accessible.name: modelData.title + " " + modelData.amount

                Rectangle {
                    implicitWidth: 8
                    implicitHeight: 8
                    radius: 4
                    color: modelData.tint
                }
                VText {
                    text: modelData.title
                    font.pixelSize: Theme.captionSize
                }
                VText {
                    text: modelData.amount
                    font.pixelSize: Theme.captionSize
                    color: Theme.secondaryText
                }
            }
        }
    }
}
