// The local e-mail address check.
#include "app/account_ui/email_address_rules.h"

#include <QStringList>
#include <algorithm>

namespace veskar::email_address_rules {

// Decides whether typed text may be sent as an address, trimming it first and refusing it at the
// first check that fails.
std::optional<QString> validatedEmail(const QString& typed) {
  const QString trimmed = typed.trimmed();
  const QStringList pieces = trimmed.split(QLatin1Char('@'), Qt::KeepEmptyParts);
  if (pieces.size() != 2 || pieces[0].isEmpty()) return std::nullopt;
  const QString& domain = pieces[1];
  if (!domain.contains(QLatin1Char('.')) || domain.startsWith(QLatin1Char('.')) ||
      domain.endsWith(QLatin1Char('.'))) {
    return std::nullopt;
  }
  if (std::any_of(trimmed.begin(), trimmed.end(), [](QChar c) { return c.isSpace(); })) {
    return std::nullopt;
  }
  if (trimmed.size() > kMaxLength) return std::nullopt;
  return trimmed;
}

}  // namespace veskar::email_address_rules
