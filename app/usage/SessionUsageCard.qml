// The home screen's usage card: the running session's totals, rates and last minute of traffic,
// or the last session's totals once the tunnel is off; a press opens the history.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui

Item {
    id: card

    required property var model
    readonly property color uploadColor: "#0A84FF"
    signal openHistory()

    objectName: "sessionUsageCard"
    visible: model.mode !== ""
    implicitWidth: 400
    implicitHeight: model.mode === "live" ? live.implicitHeight + 32
                                          : last.implicitHeight + 26
    Accessible.role: Accessible.Button
    Accessible.description: L10n.string("Shows your usage by day")

    Rectangle {
        anchors.fill: parent
        radius: 24
        color: Theme.surface
        border.width: 1
        border.color: Theme.separator
    }
    MouseArea {
        anchors.fill: parent
        onClicked: card.openHistory()
    }

    ColumnLayout {
        id: live
        visible: card.model.mode === "live"
        anchors.fill: parent
        anchors.margins: 16
        spacing: 14

        RowLayout {
            Layout.fillWidth: true
            Row {
                spacing: 4
                VSymbol { name: "arrow.up.arrow.down"; size: 14; color: Theme.secondaryText; anchors.verticalCenter: parent.verticalCenter }
                VText {
                    text: L10n.string("This Session")
                    color: Theme.secondaryText
                    font.weight: Font.DemiBold
                }
            }
            Item { Layout.fillWidth: true }
            Row {
                spacing: 4
                VSymbol { name: "desktopcomputer"; size: 11; color: Theme.secondaryText; opacity: 0.7; anchors.verticalCenter: parent.verticalCenter }
                VText {
                    text: L10n.string("On this device only")
                    color: Theme.secondaryText
                    opacity: 0.7
                    font.pixelSize: Theme.captionSize
                }
            }
            VSymbol { name: "chevron.forward"; size: 12; color: Theme.secondaryText; opacity: 0.7; Accessible.ignored: true }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Repeater {
                model: [
                    { title: L10n.string("Download"), symbol: "arrow.down.circle.fill", tint: Theme.brandOrange,
                      total: card.model.downloadTotal, rate: card.model.downloadRate },
                    { title: L10n.string("Upload"), symbol: "arrow.up.circle.fill", tint: card.uploadColor,
                      total: card.model.uploadTotal, rate: card.model.uploadRate }
                ]
                delegate: ColumnLayout {
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    spacing: 4
                    Accessible.role: Accessible.StaticText
                    Accessible.name: modelData.title
                    Accessible.description: L10n.string("%@ this session, %@ now", [modelData.total, modelData.rate])

                    Row {
                        spacing: 4
                        VSymbol { name: modelData.symbol; color: modelData.tint; size: 13; anchors.verticalCenter: parent.verticalCenter }
                        VText { text: modelData.title; color: Theme.secondaryText; font.pixelSize: Theme.captionSize }
                    }
                    VText {
                        objectName: index === 0 ? "downloadTotal" : "uploadTotal"
                        Layout.fillWidth: true
                        text: modelData.total
                        font.pixelSize: Theme.titleSize
                        font.weight: Font.DemiBold
                        wrapMode: Text.NoWrap
                        fontSizeMode: Text.HorizontalFit
                        minimumPixelSize: Math.round(Theme.titleSize * 0.7)
                        elide: Text.ElideRight
                    }
                    VText {
                        objectName: index === 0 ? "downloadRate" : "uploadRate"
                        text: modelData.rate
                        color: Theme.secondaryText
                    }
                }
            }
        }

        // The last minute of both rates, download and upload areas over each other.
        Canvas {
            id: rates
            Layout.fillWidth: true
            Layout.preferredHeight: 56
            Accessible.ignored: true
            property var series: [
                { points: card.model.downloadPoints, colour: Theme.brandOrange, opacity: 0.35 },
                { points: card.model.uploadPoints, colour: card.uploadColor, opacity: 0.45 }
            ]
            onSeriesChanged: requestPaint()
            onWidthChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d");
                ctx.reset();
                for (const s of series) {
                    if (s.points.length === 0) continue;
                    ctx.globalAlpha = s.opacity;
                    ctx.fillStyle = s.colour;
                    ctx.beginPath();
                    ctx.moveTo(s.points[0].x * width, height);
                    for (const p of s.points) ctx.lineTo(p.x * width, height - p.y * height);
                    ctx.lineTo(s.points[s.points.length - 1].x * width, height);
                    ctx.closePath();
                    ctx.fill();
                }
            }
        }
    }

    RowLayout {
        id: last
        visible: card.model.mode === "last"
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 13
        anchors.bottomMargin: 13
        spacing: 10
        Accessible.role: Accessible.StaticText
        Accessible.name: lastTitle.text + ", " + lastFigures.text

        VSymbol { name: "arrow.up.arrow.down"; size: 14; color: Theme.secondaryText; Layout.preferredWidth: 26 }
        VText { id: lastTitle; text: L10n.string("Last Session") }
        Item { Layout.fillWidth: true }
        VText {
            id: lastFigures
            objectName: "lastSessionFigures"
            text: L10n.string("\u2193 %@  \u2191 %@", [card.model.downloadTotal, card.model.uploadTotal])
            color: Theme.secondaryText
        }
        VSymbol { name: "chevron.forward"; size: 12; color: Theme.secondaryText; opacity: 0.7; Accessible.ignored: true }
    }
}
