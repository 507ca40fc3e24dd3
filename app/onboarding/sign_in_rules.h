// The sign-in field's rules: what it keeps of typed or pasted text, the digit counter under it
// and when a number is complete enough to send.
#pragma once

#include <QString>

namespace veskar::sign_in_rules {

// What the field shows for `typed`: its first 16 ASCII digits grouped by four.
QString formatted(const QString& typed);
// The characters Unicode classes as numbers (digits of every script count here).
int digitCount(const QString& text);
// "7 / 16": the digit count, at most 16, over 16.
QString counter(const QString& text);
// Exactly 16 ASCII digits with nothing but spaces and hyphens between them.
bool complete(const QString& text);

}  // namespace veskar::sign_in_rules
