// The code field's digits and the resend wait.
#include "app/account_ui/code_entry_rules.h"

#include <cmath>

namespace veskar::code_entry_rules {

// Reduces typed text to a code's digits and turns a remaining wait into the button's text,
// secondsLeft feeding waitText.
QString codeDigits(const QString& typed) {
  QString digits;
  for (QChar c : typed) {
    if (digits.size() == kCodeLength) break;
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) digits.append(c);
  }
  return digits;
}

long long secondsLeft(Date now, Date resendAt) {
  return static_cast<long long>(std::ceil(resendAt - now));
}

QString waitText(long long secondsLeft) {
  if (secondsLeft < 1) return {};
  // Only the seconds are padded to two digits: 125 gives "2:05".
  return QStringLiteral("%1:%2")
      .arg(secondsLeft / 60)
      .arg(secondsLeft % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace veskar::code_entry_rules
