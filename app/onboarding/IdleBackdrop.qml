// The backdrop behind onboarding pages: the quiet look of the tunnel's idle state.
import QtQuick
import Veskar.Ui

Rectangle {
    gradient: Gradient {
        GradientStop { position: 0.0; color: Qt.tint(Theme.background, Qt.rgba(Theme.brandGray.r, Theme.brandGray.g, Theme.brandGray.b, 0.10)) }
        GradientStop { position: 0.55; color: Theme.background }
        GradientStop { position: 1.0; color: Qt.tint(Theme.background, Qt.rgba(Theme.brandOrange.r, Theme.brandOrange.g, Theme.brandOrange.b, 0.06)) }
    }
}
