// The recovery e-mail's row value and screen state.
#include "app/account_ui/recovery_email_rules.h"

namespace veskar::recovery_email_rules {

QString isolated(const QString& address) {
  return QChar(0x2066) + address + QChar(0x2069);
}

RowValue rowValue(const std::optional<QString>& kept, const std::optional<bool>& bound) {
  // An empty `bound` differs from false, so a kept address shows before the service has answered.
  // A kept address with `bound` false falls through to "Off".
  if (kept && bound != false) return RowValue::address;
  if (bound == true) return RowValue::on;
  if (bound == false) return RowValue::off;
  return RowValue::none;
}

bool showsCurrent(const std::optional<bool>& bound, bool changing) {
  // An empty `bound` is not equal to true, so without an answer the address form shows.
  return bound == true && !changing;
}

}  // namespace veskar::recovery_email_rules
