// Account-number text rules: the canonical 16 ASCII digits, the grouped display form and the
// cleaning of the sign-in field as the user types.
#pragma once

#include <QString>
#include <optional>

namespace veskar {

// Number of digits of an account number.
inline constexpr int kAccountNumberDigits = 16;

// The 16 digits when the text holds exactly 16 ASCII digits and nothing else but spaces and
// hyphen-minus signs; nothing otherwise. Works on user-perceived characters, so a digit carrying
// a combining mark is not a digit.
std::optional<QString> normalizeAccountNumber(const QString& text);

// The text with one space after every fourth character that another character follows.
QString groupAccountNumber(const QString& text);

// The first 16 ASCII digits of the text, grouped: what the sign-in field shows.
QString formatAccountNumberInput(const QString& text);

}  // namespace veskar
