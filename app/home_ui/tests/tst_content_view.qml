// The home window over a stand-in model: the controls automation finds by name, and the failure
// card's dismiss and action, the cards' buttons and the primary button reaching the model.
import QtQuick
import QtTest
import Veskar.Home

Item {
    id: root
    width: 440
    height: 1100

    QtObject {
        id: fake

        property bool showLocations: false
        property bool showSettings: false
        property bool showAccount: false
        property string phase: "failed"
        property bool tunnelOn: false
        property string heroTitle: "Not Connected"
        property string heroSubtitle: "Your connection isn\u2019t private."
        property string heroAccessibleName: "Status: Not Connected"
        property string heroSymbol: "exclamationmark.shield.fill"
        property string heroColor: "danger"
        property bool heroPulse: false
        property string transportName: ""
        property string backdropTint: "danger"
        property bool backdropMesh: false
        property bool hasFailure: true
        property string failureTitle: "Couldn\u2019t Connect to Stockholm"
        property string failureMessage: "Something went wrong on this device. Try again."
        property string failureCode: "\u2066network_settings_timeout\u2069"
        property string failureActionTitle: "Try Again"
        property string failureActionSymbol: "arrow.clockwise"
        property bool showsNoLocations: true
        property bool locationAutomatic: true
        property string locationFlag: ""
        property string locationTitle: "Fastest Location"
        property string locationSubtitle: ""
        property string locationAccessibleName: ""
        property bool locationMeasured: false
        property string latencyText: ""
        property real latencyBars: 0
        property string latencyTint: ""
        property string syncedNumberText: "A different account number, ending in 8888, is saved in this computer’s keyring."
        property string primaryTitle: "Try Again"
        property string primarySymbol: "arrow.clockwise"
        property bool primaryProminent: true
        property bool primaryBrandTint: true
        property bool primaryEnabled: true
        property string primaryHint: ""
        property bool showsKillSwitchOffer: false
        property bool showsUpdateNotice: false
        property var usage: null
        property bool reduceMotion: false

        property var calls: []
        function note(name) { calls = calls.concat([name]) }
        function elapsedText() { return "0:00:00" }
        function connect() { note("connect") }
        function dismissFailure() { note("dismissFailure"); hasFailure = false }
        function runFailureAction() { note("runFailureAction"); hasFailure = false }
        function switchToSyncedNumber() { note("switchToSyncedNumber") }
        function dismissSyncedNumber() { note("dismissSyncedNumber") }
        function retryDirectory() { note("retryDirectory") }
        function acceptKillSwitch() { note("acceptKillSwitch") }
        function declineKillSwitch() { note("declineKillSwitch") }
        function closeUpdateNotice() { note("closeUpdateNotice") }
    }

    ContentView {
        id: view
        anchors.fill: parent
        model: fake
    }

    TestCase {
        name: "ContentView"
        when: windowShown

        function init() {
            fake.calls = []
            fake.hasFailure = true
            fake.showSettings = false
        }

        function test_namedControls() {
            for (const name of ["settingsButton", "failureCode", "syncedNumberCard",
                                "noLocationsCard", "primaryButton", "accountButton"]) {
                const item = findChild(view, name)
                verify(item !== null, name)
                verify(item.visible, name)
            }
            compare(findChild(view, "failureCode").text, "\u2066network_settings_timeout\u2069")
        }

        function test_dismissHidesTheCard() {
            const card = findChild(view, "failureCard")
            mouseClick(findChild(card, "dismissFailureButton"))
            compare(fake.calls, ["dismissFailure"])
            verify(!card.visible)
        }

        function test_tryAgainRunsTheCardsAction() {
            const button = findChild(view, "failureActionButton")
            compare(button.text, "Try Again")
            mouseClick(button)
            compare(fake.calls, ["runFailureAction"])
        }

        function test_buttonsReachTheModel() {
            mouseClick(findChild(view, "settingsButton"))
            verify(fake.showSettings)
            mouseClick(findChild(view, "primaryButton"))
            mouseClick(findChild(view, "notNowButton"))
            mouseClick(findChild(view, "retryDirectoryButton"))
            compare(fake.calls, ["connect", "dismissSyncedNumber", "retryDirectory"])
        }
    }
}
