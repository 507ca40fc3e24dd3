// Tests: the application shown in a language, with the tables of the source tree, for the
// scope's life; English again afterwards.
#pragma once

#include <QLocale>
#include <QString>

#include "app/texts/app_texts.h"

#ifndef VESKAR_SOURCE_DIR
#error "a test that sets the application's language needs VESKAR_SOURCE_DIR"
#endif

namespace veskar::testing {

class ScopedLanguage {
 public:
  explicit ScopedLanguage(const QString& language, const QLocale& system = QLocale::c()) {
    i18n::AppTexts::instance().load(language, tables(), system);
  }
  ~ScopedLanguage() {
    i18n::AppTexts::instance().load(QStringLiteral("en"), tables(), QLocale::c());
  }
  ScopedLanguage(const ScopedLanguage&) = delete;
  ScopedLanguage& operator=(const ScopedLanguage&) = delete;

  static QString tables() { return QStringLiteral(VESKAR_SOURCE_DIR "/app/ui/l10n"); }
};

}  // namespace veskar::testing
