// How the account screen shows the number: grouped by four when revealed, else bullets and the
// last four characters.
#pragma once

#include <QString>

namespace veskar::account_number_display {

// Three groups of four bullets (U+2022), each followed by a space.
inline constexpr char16_t kHiddenGroups[] = u"•••• •••• •••• ";
inline constexpr qsizetype kVisibleTail = 4;

QString shown(const QString& number, bool revealed);

}  // namespace veskar::account_number_display
