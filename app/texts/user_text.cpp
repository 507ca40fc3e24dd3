// A user text in the application's language.
#include "app/texts/user_text.h"

#include "app/texts/app_texts.h"

namespace veskar {

QString UserText::shown() const {
  return i18n::AppTexts::instance().text(key, args);
}

}  // namespace veskar
