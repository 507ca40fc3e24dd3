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

            delegate: Loader {
                id: entry
                required property var modelData
                width: ListView.view.width
                sourceComponent: modelData.kind === "section" ? sectionTitle
                               : modelData.kind === "footer" ? footer : locationRow

                Component {
                    id: sectionTitle
                    VSectionHeader {
                        text: entry.modelData.title
                        width: entry.width
                        leftPadding: Theme.spacing
                        rightPadding: Theme.spacing
                    }
                }
                Component {
                    id: footer
                    VText {
                        text: entry.modelData.title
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
                        objectName: entry.modelData.kind === "fastest" ? "fastestLocationRow"
                                  : entry.modelData.kind === "country" ? "countryRow." + entry.modelData.id
                                  : "locationRow." + entry.modelData.id
                        width: entry.width
                        kind: entry.modelData.kind
                        relayId: entry.modelData.id
                        flag: entry.modelData.flag
                        title: entry.modelData.title
                        subtitle: entry.modelData.subtitle
                        badge: entry.modelData.badge
                        favorite: entry.modelData.favorite
                        selected: entry.modelData.selected
                        containsCurrent: entry.modelData.containsCurrent
                        expanded: entry.modelData.expanded
                        nested: entry.modelData.nested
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
