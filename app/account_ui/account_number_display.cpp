// The account number's revealed and hidden forms.
#include "app/account_ui/account_number_display.h"

#include "app/account/account_number.h"

namespace veskar::account_number_display {

QString shown(const QString& number, bool revealed) {
  if (revealed) return groupAccountNumber(number);
  return QString::fromUtf16(kHiddenGroups) + number.right(kVisibleTail);
}

}  // namespace veskar::account_number_display
