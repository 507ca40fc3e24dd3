// The location card shows a measured latency as the picker rows do: signal bars tinted by speed
// with the milliseconds, or the dash for a relay that did not answer; nothing before a measurement.
import QtQuick
import QtTest
import Veskar.Home

Item {
    id: root
    width: 440
    height: 200

    Component {
        id: cardComponent
        LocationCard {
            width: 400
            model: QtObject {
                property bool locationAutomatic: false
                property string locationFlag: "🇸🇪"
                property string locationTitle: "Stockholm"
                property string locationSubtitle: "Sweden"
                property string locationAccessibleName: "Location: Stockholm, Sweden"
                property bool locationMeasured: true
                property string latencyText: ""
                property real latencyBars: 0
                property string latencyTint: ""
            }
        }
    }

    TestCase {
        name: "LocationCard"
        when: windowShown

        function test_badge_data() {
            return [
                { tag: "fast", measured: true, text: "24 ms", bars: 1, tint: "green" },
                { tag: "slow", measured: true, text: "171 ms", bars: 0.33, tint: "orange" },
                { tag: "no answer", measured: true, text: "\u2014", bars: 0, tint: "" },
                { tag: "never measured", measured: false, text: "", bars: 0, tint: "" },
            ]
        }

        function test_badge(data) {
            const card = createTemporaryObject(cardComponent, root)
            card.model.locationMeasured = data.measured
            card.model.latencyText = data.text
            card.model.latencyBars = data.bars
            card.model.latencyTint = data.tint
            const badge = findChild(card, "metricsBadge")
            verify(badge !== null)
            compare(badge.visible, data.measured)
            compare(badge.text, data.text)
            compare(badge.bars, data.bars)
            compare(badge.tint, data.tint.length > 0 ? data.tint : "none")
        }
    }
}
