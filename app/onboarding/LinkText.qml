// A link to one of the service's web pages, opened in the user's browser.
import QtQuick
import Veskar.Ui

VText {
    id: link

    property url url

    color: Theme.brandOrange
    font.pixelSize: Theme.captionSize
    font.underline: hover.hovered
    wrapMode: Text.NoWrap
    Accessible.role: Accessible.Link
    Accessible.name: text
    Accessible.onPressAction: Qt.openUrlExternally(link.url)

    HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
    TapHandler { onTapped: Qt.openUrlExternally(link.url) }
}
