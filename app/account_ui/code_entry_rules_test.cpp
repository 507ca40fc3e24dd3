// The code field's digits and the resend wait's text.
#include "app/account_ui/code_entry_rules.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

using namespace code_entry_rules;

// Checks the three rules as plain functions on fixed inputs, without a form or a running clock.
// The digit and text rules go through tables that print the failing input, the rounding through
// single cases.
TEST(CodeEntryRules, KeepsTheFirstSixAsciiDigits) {
  struct Row {
    QString typed;
    QString kept;
  };
  const Row rows[] = {
      {QStringLiteral("123-456"), QStringLiteral("123456")},
      {QStringLiteral("12a34"), QStringLiteral("1234")},
      {QStringLiteral("1234567"), QStringLiteral("123456")},
      {QStringLiteral("\u0661\u0662\u0663"), QString()},  // Arabic-Indic digits
      {QStringLiteral(" 9 8 "), QStringLiteral("98")},
  };
  for (const Row& row : rows) EXPECT_EQ(codeDigits(row.typed), row.kept) << row.typed.toStdString();
}

TEST(CodeEntryRules, WaitIsShownInMinutesAndSeconds) {
  struct Row {
    long long seconds;
    const char* text;
  };
  // 59, 60 and 61 surround the change of minute; 0 and -4 show that a wait that is over gives no
  // text.
  const Row rows[] = {{60, "1:00"}, {59, "0:59"}, {61, "1:01"}, {1, "0:01"}, {0, ""}, {-4, ""}};
  for (const Row& row : rows) {
    EXPECT_EQ(waitText(row.seconds), QString::fromLatin1(row.text)) << row.seconds;
  }
}

TEST(CodeEntryRules, SecondsLeftRoundUp) {
  const Date at = Date::since1970(1000);
  EXPECT_EQ(secondsLeft(at, at + 60), 60);
  // 59.8 seconds are left here and 0.5 in the next case; both round up.
  EXPECT_EQ(secondsLeft(at + 0.2, at + 60), 60);
  EXPECT_EQ(secondsLeft(at + 59.5, at + 60), 1);
  EXPECT_EQ(secondsLeft(at + 60, at + 60), 0);
}

}  // namespace
}  // namespace veskar
