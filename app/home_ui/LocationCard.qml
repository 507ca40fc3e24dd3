// The location the tunnel uses or will use: Fastest Location or the picked relay, with its
// latency; a press opens the location picker.
import QtQuick
import QtQuick.Layouts
import Veskar.Ui

Rectangle {
    id: card

    // The ContentViewModel.
    required property var model
    signal pressed()

    objectName: "locationCard"
    radius: 24
    color: area.containsMouse ? Qt.darker(Theme.surface, Theme.dark ? 0.9 : 1.03) : Theme.surface
    border.width: 1
    border.color: Theme.separator
    implicitHeight: row.implicitHeight + 32
    Accessible.role: Accessible.Button
    Accessible.name: model.locationAccessibleName
    Accessible.description: L10n.string("Choose a location")
    Accessible.onPressAction: card.pressed()

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: card.pressed()
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 16
        spacing: 14

        // Fastest Location's bolt on the brand gradient, else the country's flag.
        Rectangle {
            visible: card.model.locationAutomatic
            implicitWidth: 40
            implicitHeight: 40
            radius: 11
            gradient: Gradient {
                GradientStop { position: 0; color: Qt.lighter(Theme.brandOrange, 1.15) }
                GradientStop { position: 1; color: Theme.brandOrange }
            }
            Accessible.ignored: true
            VSymbol {
                anchors.centerIn: parent
                name: "bolt.fill"
                color: "white"
                size: 18
            }
        }
        VText {
            visible: !card.model.locationAutomatic
            text: card.model.locationFlag
            font.pixelSize: 30
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.NoWrap
            // A code of other characters than letters gives odd symbols: keep them in the frame.
            clip: true
            Layout.preferredWidth: 40
            Layout.maximumWidth: 40
            Accessible.ignored: true
        }

        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            VText {
                objectName: "locationTitle"
                text: card.model.locationTitle
                font.weight: Font.DemiBold
                Layout.fillWidth: true
            }
            VText {
                objectName: "locationSubtitle"
                text: card.model.locationSubtitle
                color: Theme.secondaryText
                Layout.fillWidth: true
            }
        }

        // The picker rows' badge: signal bars tinted by speed with the milliseconds.
        MetricsBadge {
            objectName: "metricsBadge"
            visible: card.model.locationMeasured
            text: card.model.latencyText
            bars: card.model.latencyBars
            tint: card.model.latencyTint.length > 0 ? card.model.latencyTint : "none"
            // The card's own label carries the latency.
            Accessible.ignored: true
        }
        VSymbol {
            name: "chevron.forward"
            color: Theme.secondaryText
            size: 14
            Accessible.ignored: true
        }
    }
}
