// The updates section and the check button against an updater with the AppUpdater's surface:
// the button follows whether a check can start, the switch shows and sets the updater's value.
import QtQuick
import QtTest
import Veskar.Ui
import Veskar.Updates

Item {
    id: root
    width: 380
    height: 260

    component FakeUpdater: QtObject {
        property bool canCheckForUpdates: true
        property bool automaticallyDownloadsUpdates: false
        property int checks: 0
        function checkForUpdates() { checks += 1 }
    }

    Component { id: updaterMaker; FakeUpdater {} }
    Component { id: sectionMaker; UpdatesSection {} }

    TestCase {
        name: "Updates"
        when: windowShown

        function makeSection() {
            const updater = createTemporaryObject(updaterMaker, root);
            const section = createTemporaryObject(sectionMaker, root,
                                                  { updater: updater, width: 380 });
            return { updater: updater, section: section,
                     button: findChild(section, "checkForUpdatesButton"),
                     toggle: findChild(section, "automaticSwitch") };
        }

        function test_buttonFollowsCanCheck() {
            const v = makeSection();
            verify(v.button.enabled);
            mouseClick(v.button);
            compare(v.updater.checks, 1);

            v.updater.canCheckForUpdates = false;  // a cycle runs
            verify(!v.button.enabled);
            mouseClick(v.button);
            compare(v.updater.checks, 1);
            v.updater.canCheckForUpdates = true;
            verify(v.button.enabled);
            compare(v.button.text, "Check for Updates…");
        }

        function test_switchShowsAndSetsTheUpdatersValue() {
            const v = makeSection();
            verify(!v.toggle.checked);
            mouseClick(v.toggle);
            verify(v.updater.automaticallyDownloadsUpdates);
            verify(v.toggle.checked);

            // The updater changes by itself (another window, a refused write): the switch follows.
            v.updater.automaticallyDownloadsUpdates = false;
            verify(!v.toggle.checked);
            mouseClick(v.toggle);
            verify(v.updater.automaticallyDownloadsUpdates);
        }
    }
}
