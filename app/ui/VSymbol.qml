// A symbol of the catalog by name, filled with one colour.
import QtQuick
import Veskar.Ui

Image {
    property string name
    property color color: Theme.text
    property int size: 20

    width: size
    height: size
    sourceSize: Qt.size(size, size)
    source: name.length > 0 ? SymbolCatalog.source(name, color) : ""
    fillMode: Image.PreserveAspectFit
    smooth: true
    // Symbols that point along the reading direction turn with it.
    mirror: LayoutMirroring.enabled && (name.indexOf("forward") >= 0 || name.indexOf("arrow.right") >= 0)
}
