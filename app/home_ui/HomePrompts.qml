// The one-time prompts the tunnel controller asks for: each alert is up while its flag is set and
// carries out the answer; closing it any way clears the flag.
import QtQuick
import Veskar.Ui

Item {
    id: prompts

    // The ContentViewModel.
    required property var model

    component Prompt: VAlert {
        property bool wanted
        onWantedChanged: wanted ? open() : close()
        Component.onCompleted: if (wanted) open()
    }

    Prompt {
        objectName: "killSwitchOffer"
        wanted: prompts.model.showsKillSwitchOffer
        title: L10n.string("Turn On Kill Switch?")
        message: L10n.string("Kill Switch blocks traffic if the VPN stops unexpectedly. While VESKAR connects or reconnects, the internet pauses; if it can\u2019t connect, disconnect in the app to get back online. For printers, file shares, screen casting and other local-network features, turn on Allow Local Network. You can change this in Settings.")
        buttons: [{ text: L10n.string("Turn On"), role: "default" },
                  { text: L10n.string("Not Now"), role: "cancel" }]
        onChosen: (index) => index === 0 ? prompts.model.acceptKillSwitch()
                                         : prompts.model.declineKillSwitch()
    }

    Prompt {
        objectName: "updateNotice"
        wanted: prompts.model.showsUpdateNotice
        title: L10n.string("VESKAR Was Updated")
        message: L10n.string("With Kill Switch on, the system can block the internet while VESKAR itself is being updated, until the update finishes installing. Before the next update, disconnect in VESKAR.")
        buttons: [{ text: L10n.string("OK"), role: "cancel" }]
        onChosen: prompts.model.closeUpdateNotice()
    }
}
