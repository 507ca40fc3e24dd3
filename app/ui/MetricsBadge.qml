// A relay's measured latency: signal bars tinted by speed with the milliseconds, or a dash when
// the last attempt got no connection. The look comes from the model (text, bars, tint, label).
import QtQuick
import Veskar.Ui

Row {
    id: badge

    property string text
    property real bars: 0           // filled fraction: 1, 0.66 or 0.33; 0 for the dash
    property string tint: "none"    // "green", "yellow", "orange" or "none"
    property string accessibleLabel

    readonly property color tintColor: tint === "green" ? Theme.success
                                     : tint === "yellow" ? Theme.warning
                                     : tint === "orange" ? Theme.brandOrange : Theme.secondaryText

    spacing: 4
    Accessible.role: Accessible.StaticText
    Accessible.name: accessibleLabel

    Row {
        visible: badge.bars > 0
        spacing: 2
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 3
        Repeater {
            model: 3
            Rectangle {
                required property int index
                width: 3
                height: 4 + 3 * index
                radius: 1
                anchors.bottom: parent.bottom
                color: badge.tintColor
                opacity: index < Math.round(badge.bars * 3) ? 1 : 0.25
            }
        }
    }
    VText {
        objectName: "badgeText"
        text: badge.text
        wrapMode: Text.NoWrap
        font.pixelSize: Theme.captionSize
        font.weight: badge.bars > 0 ? Font.Medium : Font.Normal
        color: badge.bars > 0 ? Theme.text : Theme.secondaryText
    }
}
