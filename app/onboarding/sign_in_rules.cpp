// Sign-in field rules over the account-number text rules.
#include "app/onboarding/sign_in_rules.h"

#include <algorithm>

#include "app/account/account_number.h"

namespace veskar::sign_in_rules {

// Decides what the field shows, counts and accepts, leaving formatting and completeness to the
// account-number functions. Counting is wider than both, so unformatted text can read 16 / 16 and
// still be incomplete.
QString formatted(const QString& typed) {
  return formatAccountNumberInput(typed);
}

int digitCount(const QString& text) {
  int count = 0;
  for (auto it = text.cbegin(); it != text.cend(); ++it) {
    char32_t c = it->unicode();
    // Joins a surrogate pair into one code point and skips its second half.
    if (it->isHighSurrogate() && it + 1 != text.cend() && (it + 1)->isLowSurrogate()) {
      c = QChar::surrogateToUcs4(*it, *(it + 1));
      ++it;
    }
    if (QChar::isNumber(c)) ++count;
  }
  return count;
}

QString counter(const QString& text) {
  return QString::number(std::min(digitCount(text), kAccountNumberDigits)) + QStringLiteral(" / ") +
         QString::number(kAccountNumberDigits);
}

bool complete(const QString& text) {
  return normalizeAccountNumber(text).has_value();
}

}  // namespace veskar::sign_in_rules
