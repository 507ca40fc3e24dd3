// The location picker's content: the measuring line, the search field and the list of
// Fastest Location, favourites, recents and countries, or the empty text over it.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui

Item {
    id: content

    // The LocationPickerModel (C++).
    required property QtObject model

    // A fresh search, for a new opening.
    function reset() { search.text = "" }

    implicitWidth: 380
    implicitHeight: 520

    ColumnLayout {
        anchors.fill: parent
        spacing: Theme.spacing

        // Over the title bar's place while a pass runs.
        RowLayout {
            objectName: "measuringIndicator"
            visible: content.model.measuring
            spacing: 6
            Layout.alignment: Qt.AlignHCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: L10n.string("Measuring latency")
            VBusyIndicator { size: 14; running: parent.visible }
            VText {
                text: L10n.string("Measuring")
                color: Theme.secondaryText
                font.pixelSize: Theme.captionSize
            }
        }

        VSearchField {
            id: search
            objectName: "locationSearchField"
            placeholderText: L10n.string("Country or City")
            Layout.fillWidth: true
            onTextChanged: content.model.query = text
            Component.onCompleted: text = content.model.query
        }

        ListView {
            id: list
            objectName: "locationList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: content.model.rows
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            // Rows come, go and change one by one: the list keeps its place and a row's open
            // menu stays open across a new latency.
            delegate: Loader {
                id: entry
                required property string key
                required property string kind
                required property string relayId
                required property string flag
                required property string title
                required property string subtitle
                required property var badge
                required property bool favorite
                required property bool selected
                required property bool containsCurrent
                required property bool expanded
                required property bool nested
                width: ListView.view.width
                sourceComponent: kind === "section" ? sectionTitle
                               : kind === "footer" ? footer : locationRow

                Component {
                    id: sectionTitle
                    VSectionHeader {
                        text: entry.title
                        width: entry.width
                        leftPadding: Theme.spacing
                        rightPadding: Theme.spacing
                    }
                }
                Component {
                    id: footer
                    VText {
                        text: entry.title
                        color: Theme.secondaryText
                        font.pixelSize: Theme.captionSize
                        width: entry.width
                        topPadding: 4
                        leftPadding: Theme.spacing
                        rightPadding: Theme.spacing
                    }
                }
                Component {
                    id: locationRow
                    LocationRow {
                        // A favourite's and a recent's row repeat a relay listed below them.
                        objectName: entry.kind === "fastest" ? "fastestLocationRow"
                                  : entry.kind === "country" ? "countryRow." + entry.relayId
                                  : entry.key.startsWith("favorite:") ? "favoriteRow." + entry.relayId
                                  : entry.key.startsWith("recent:") ? "recentRow." + entry.relayId
                                  : "locationRow." + entry.relayId
                        width: entry.width
                        kind: entry.kind
                        relayId: entry.relayId
                        flag: entry.flag
                        title: entry.title
                        subtitle: entry.subtitle
                        badge: entry.badge
                        favorite: entry.favorite
                        selected: entry.selected
                        containsCurrent: entry.containsCurrent
                        expanded: entry.expanded
                        nested: entry.nested
                        Accessible.description: kind === "fastest"
                            ? L10n.string("Connects to the location with the lowest latency.") : ""
                        onChosen: {
                            if (kind === "country")
                                content.model.setExpanded(relayId, !expanded)
                            else
                                content.model.choose(kind === "fastest" ? "" : relayId)
                        }
                        onFavoriteToggled: content.model.toggleFavorite(relayId)
                    }
                }
            }
        }
    }

    VText {
        objectName: "emptyText"
        parent: list
        anchors.centerIn: parent
        visible: text.length > 0
        text: content.model.emptyText
        color: Theme.secondaryText
    }
}
