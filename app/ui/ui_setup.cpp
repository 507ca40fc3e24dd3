// One-time set-up of the application's Qt Quick look and of each QML engine.
#include "app/ui/ui_setup.h"

#include <QGuiApplication>
#include <QLocale>
#include <QPalette>
#include <QQmlEngine>
#include <QQuickStyle>

#include "app/texts/l10n_rules.h"
#include "app/ui/app_icon_provider.h"
#include "app/ui/font.h"
#include "app/ui/l10n.h"
#include "app/ui/symbol_catalog.h"
#include "app/ui/theme.h"

namespace veskar::ui {

void prepare_application(const QString& language) {
  // The style has to be chosen before any QML that imports Qt Quick Controls is loaded; later
  // calls have no effect.
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  load_font();
  Theme::instance()->setDark(
      palettes::prefers_dark(qEnvironmentVariable("VESKAR_APPEARANCE"),
                             QGuiApplication::palette().color(QPalette::Window)));
  choose_language(language);
}

void choose_language(const QString& language) {
  // A language that is given goes through as it is, without a check against availableLanguages();
  // an empty one is matched from the system's list.
  L10n::instance()->setLanguage(
      language.isEmpty()
          ? l10n_rules::choose_language(QLocale::system().uiLanguages(), L10n::availableLanguages())
          : language);
}

void prepare_engine(QQmlEngine& engine) {
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  // The engine takes ownership of its providers, so each engine needs new ones.
  engine.addImageProvider(QStringLiteral("symbol"), new SymbolImageProvider());
  engine.addImageProvider(QStringLiteral("appicon"), new AppIconProvider());
}

}  // namespace veskar::ui
