// The local check of an e-mail address before it is sent to the account service.
#pragma once

#include <QString>
#include <optional>

namespace veskar::email_address_rules {

// The longest address accepted, in UTF-16 code units.
constexpr qsizetype kMaxLength = 254;

// The trimmed address when it is one word with exactly one "@", a non-empty local part and a
// dotted domain that neither starts nor ends with "."; nothing otherwise.
std::optional<QString> validatedEmail(const QString& typed);

}  // namespace veskar::email_address_rules
