// The new-number page's texts, which depend on why the number is new, and the number as a
// screen reader should read it.
#pragma once

#include <QString>

#include "app/account/account_store.h"

namespace veskar::new_account_texts {

struct Texts {
  QString title;
  QString message;
  QString navigationTitle;
  bool operator==(const Texts&) const = default;
};

// English source texts (the views look them up in the "Localizable" table).
Texts forReason(AccountStore::NewNumberReason reason);

// The digits one by one ("1 2 3 4 ..."), read after the localized "Account number ".
QString spokenDigits(const QString& number);

}  // namespace veskar::new_account_texts
