// What a program does once before showing any of the module's views: the Basic style, the font,
// the language, and per QML engine the import path and the image providers (symbols, other
// programs' icons).
// The program also imports the static module: Q_IMPORT_QML_PLUGIN(Veskar_UiPlugin).
#pragma once

#include <QString>

class QQmlEngine;

namespace veskar::ui {

// Call after the QGuiApplication exists and before the first engine. An empty language picks
// the best of the user's preferred languages that the application has texts for; the
// appearance follows the desktop unless VESKAR_APPEARANCE says "dark" or "light".
void prepare_application(const QString& language = {});
// The language alone, as prepare_application chooses it (for programs without a window).
void choose_language(const QString& language = {});
void prepare_engine(QQmlEngine& engine);

}  // namespace veskar::ui
