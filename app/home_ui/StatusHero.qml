// The status block at the top of the home window: the phase symbol in a round orb, the state's
// title and a line explaining it (the connected time and transport once connected).
import QtQuick
import QtQuick.Layouts
import Veskar.Ui

ColumnLayout {
    id: hero

    // The ContentViewModel.
    required property var model
    // The orb's diameter (the base 132 points; 96 at accessibility text sizes).
    property real orb: 132

    objectName: "statusHero"
    spacing: 16
    Accessible.role: Accessible.Heading
    Accessible.name: model.heroAccessibleName

    Rectangle {
        objectName: "statusOrb"
        Layout.alignment: Qt.AlignHCenter
        implicitWidth: hero.orb
        implicitHeight: hero.orb
        radius: hero.orb / 2
        color: Theme.surface
        border.width: 1
        border.color: Theme.separator
        Accessible.ignored: true

        VSymbol {
            id: symbol
            anchors.centerIn: parent
            name: hero.model.heroSymbol
            color: Theme.color(hero.model.heroColor)
            size: Math.round(hero.orb * 0.4)

            SequentialAnimation on opacity {
                running: hero.model.heroPulse && Theme.animations
                loops: Animation.Infinite
                alwaysRunToEnd: true
                NumberAnimation { to: 0.35; duration: 700; easing.type: Easing.InOutSine }
                NumberAnimation { to: 1; duration: 700; easing.type: Easing.InOutSine }
            }
        }
    }

    ColumnLayout {
        spacing: 6
        Layout.fillWidth: true

        VText {
            objectName: "statusTitle"
            text: hero.model.heroTitle
            font.pixelSize: Theme.largeTitleSize
            font.weight: Font.Bold
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }

        VText {
            objectName: "statusSubtitle"
            visible: hero.model.phase !== "connected"
            text: hero.model.heroSubtitle
            color: Theme.secondaryText
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }

        // The connection line: the connected time, then the transport; a column when the row
        // does not fit.
        GridLayout {
            id: connection
            objectName: "connectionLine"
            visible: hero.model.phase === "connected"
            readonly property bool hasTransport: hero.model.transportName.length > 0
            readonly property bool fitsRow: elapsed.implicitWidth + transport.implicitWidth + 40
                                            <= hero.width
            flow: fitsRow ? GridLayout.LeftToRight : GridLayout.TopToBottom
            columnSpacing: 6
            rowSpacing: 2
            Layout.alignment: Qt.AlignHCenter

            VText {
                id: elapsed
                objectName: "elapsedTime"
                text: hero.model.phase === "connected" ? hero.model.elapsedText() : ""
                color: Theme.secondaryText
                wrapMode: Text.NoWrap
                Layout.alignment: Qt.AlignHCenter

                Timer {
                    interval: 1000
                    repeat: true
                    running: connection.visible && Theme.animations
                    onTriggered: elapsed.text = hero.model.elapsedText()
                }
            }
            VText {
                visible: connection.hasTransport && connection.fitsRow
                text: "\u00B7"
                color: Theme.secondaryText
                Accessible.ignored: true
            }
            VText {
                id: transport
                objectName: "transportName"
                visible: connection.hasTransport
                text: hero.model.transportName
                color: Theme.secondaryText
                wrapMode: Text.NoWrap
                Layout.alignment: Qt.AlignHCenter
            }
        }
    }
}
