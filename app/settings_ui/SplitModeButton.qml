// One split-tunnelling mode. The label wraps within the row: a long label (Arabic) would
// otherwise widen the whole card past the window and push its switch out of sight.
import QtQuick
import QtQuick.Controls.Basic
import Veskar.Ui

RadioButton {
    id: choice

    // The plain style's colours follow the application's look.
    palette.windowText: Theme.text
    palette.text: Theme.text
    palette.base: Theme.surface
    palette.light: Theme.surface
    palette.dark: Theme.secondaryText
    palette.mid: Theme.separator

    contentItem: VText {
        text: choice.text
        font: choice.font
        leftPadding: choice.mirrored ? 0 : choice.indicator.width + choice.spacing
        rightPadding: choice.mirrored ? choice.indicator.width + choice.spacing : 0
        verticalAlignment: Text.AlignVCenter
    }
}
