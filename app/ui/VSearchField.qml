// The search field of searchable lists: a text field with the magnifying glass and a clear button.
import QtQuick
import QtQuick.Controls.Basic
import Veskar.Ui

VTextField {
    id: search

    symbol: "magnifyingglass"
    placeholderText: L10n.string("Search")
    rightPadding: !isMirrored ? 32 : 34
    leftPadding: isMirrored ? 32 : 34
    inputMethodHints: Qt.ImhNoPredictiveText

    ToolButton {
        objectName: "clearSearch"
        visible: search.text.length > 0
        width: 28
        height: 28
        x: search.isMirrored ? 4 : search.width - width - 4
        anchors.verticalCenter: parent.verticalCenter
        Accessible.name: L10n.string("Clear")
        onClicked: search.clear()
        contentItem: VSymbol { name: "xmark.circle.fill"; size: 16; color: Theme.secondaryText }
        background: Item {}
    }
}
