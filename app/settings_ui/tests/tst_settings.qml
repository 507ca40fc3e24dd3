// The settings screen: the kill switch's confirmation and its answers, the split-tunnelling
// section's texts in each status, and the updates section only where there is a feed.
import QtQuick
import QtTest
import Veskar.Ui
import Veskar.Settings

Item {
    id: root
    width: 380
    height: 540

TestCase {
    name: "Settings"
    when: windowShown

    Component { id: screenComponent; SettingsScreen {} }
    Component { id: splitComponent; SplitTunnelSection {} }
    // The AppUpdater's surface, with or without a feed.
    Component {
        id: updaterComponent
        QtObject {
            property bool isConfigured: false
            property bool canCheckForUpdates: true
            property bool automaticallyDownloadsUpdates: false
            function checkForUpdates() {}
        }
    }

    function alertOf(screen) { return findChild(screen, "killSwitchAlert") }

    function test_killSwitchAsksFirst_data() {
        return [
            { tag: "turn on", button: "alertButton0", on: true },
            { tag: "not now", button: "alertButton1", on: false },
        ];
    }
    function test_killSwitchAsksFirst(data) {
        const model = fixtures.settings();
        const screen = createTemporaryObject(screenComponent, root, { model: model });
        const toggle = findChild(screen, "killSwitchToggle");
        mouseClick(toggle);
        const alert = alertOf(screen);
        tryVerify(() => alert.opened);
        compare(findChild(alert.contentItem, "alertTitle").text, "Turn On Kill Switch?");
        // The switch springs back while the alert asks.
        verify(!toggle.checked);

        mouseClick(findChild(alert.contentItem, data.button));
        tryVerify(() => !alert.visible);
        compare(model.killSwitch, data.on);
        compare(toggle.checked, data.on);
        verify(fixtures.killSwitchOffered());
        // Allow Local Network unlocks with the kill switch.
        compare(findChild(screen, "localNetworkToggle").enabled, data.on);

        // Asked once: the next turn goes through.
        if (!data.on) {
            mouseClick(toggle);
            verify(!alert.opened);
            verify(model.killSwitch);
        }
    }

    // A build without a feed shows no updates section: no dead controls under a footer that
    // promises daily checks.
    function test_updatesSectionOnlyWithAFeed() {
        const updater = createTemporaryObject(updaterComponent, root);
        const screen = createTemporaryObject(screenComponent, root,
                                             { model: fixtures.settings(), updater: updater });
        verify(findChild(screen, "killSwitchToggle"));
        compare(findChild(screen, "updatesSection"), null);
        updater.isConfigured = true;
        tryVerify(() => findChild(screen, "updatesSection") !== null);
        verify(findChild(screen, "checkForUpdatesButton").enabled);
    }

    function test_splitSection_data() {
        return [
            { tag: "off", status: "off", line: "", hint: true },
            { tag: "waiting", status: "waitingForVPN", line: "Takes effect when you connect." },
            { tag: "active", status: "active", line: "Active" },
            { tag: "blocked", status: "blockedByKillSwitch",
              line: "Paused while Kill Switch is on. Turn off Kill Switch to use split tunneling." },
            { tag: "failed", status: "failed",
              line: "The split tunneling proxy couldn\u2019t start. Turn it off and on again to retry." },
        ];
    }
    function test_splitSection(data) {
        const split = fixtures.split(data.status);
        const section = createTemporaryObject(splitComponent, root, { split: split, width: 380 });
        const status = findChild(section, "splitTunnelStatus");
        compare(status.visible, data.line.length > 0);
        if (data.line.length > 0)
            compare(findChild(section, "splitTunnelStatusText").text, data.line);
        compare(findChild(section, "splitTunnelHint").visible, data.hint === true);
        compare(findChild(section, "splitTunnelFooter").text,
                "Selected apps go online without the VPN and show your own IP address. Everything else stays protected by the VPN.");

        // The mode changes the footer and the hint at once; off leaves only the switch.
        mouseClick(findChild(section, "modeOnlySelected"));
        compare(split.mode, "onlySelected");
        compare(findChild(section, "splitTunnelHint").text, "Add the apps that should use the VPN.");
        mouseClick(findChild(section, "splitTunnelToggle"));
        verify(!findChild(section, "splitTunnelDetails").visible);
        verify(!findChild(section, "splitTunnelFooter").visible);
    }
}
}
