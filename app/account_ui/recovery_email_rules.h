// What the recovery e-mail row and screen show of the store's kept address and the service's
// answer whether the account has one.
#pragma once

#include <QString>
#include <optional>

namespace veskar::recovery_email_rules {

// The address between left-to-right isolate and pop directional isolate, so that it keeps its
// reading order inside right-to-left text.
QString isolated(const QString& address);

enum class RowValue {
  address,  // the address kept on this device
  on,       // "On": the account has an address confirmed elsewhere
  off,      // "Off"
  none,     // no answer yet and no address kept
};
RowValue rowValue(const std::optional<QString>& kept, const std::optional<bool>& bound);

// The confirmed address with its actions, rather than the address form.
bool showsCurrent(const std::optional<bool>& bound, bool changing);

}  // namespace veskar::recovery_email_rules
