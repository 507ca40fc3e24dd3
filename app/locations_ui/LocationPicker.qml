// The location picker sheet: Fastest Location, favourites, recents and the countries with their
// relays, searchable by country or city, with each relay's measured latency. A choice goes to
// the model, which hands it to the presenter, and the sheet closes.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Veskar.Ui

VSheet {
    id: sheet

    // The LocationPickerModel (C++).
    required property QtObject model

    objectName: "locationPicker"
    title: L10n.string("Location")
    width: parent ? Math.min(parent.width - 2 * Theme.spacing, 400) : 400
    height: parent ? Math.min(parent.height - 4 * Theme.spacing, 560) : 560

    onOpened: {
        pickerContent.reset()
        sheet.model.opened()
    }
    onClosed: sheet.model.closed()

    Connections {
        target: sheet.model
        function onDismissRequested() { sheet.close() }
    }

    LocationPickerContent {
        id: pickerContent
        anchors.fill: parent
        model: sheet.model
    }
}
