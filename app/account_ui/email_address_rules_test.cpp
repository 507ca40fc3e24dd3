// The local e-mail check: accepted addresses come back trimmed, refused ones give nothing.
#include "app/account_ui/email_address_rules.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

using email_address_rules::validatedEmail;

// "a@b.se" padded with local-part letters to `length` characters.
QString addressOfLength(qsizetype length) {
  // The fixed ending has five characters, so 254 gives 249 letters before it; `length` must be at
  // least 5.
  return QString(length - 5, QLatin1Char('a')) + QStringLiteral("@b.se");
}

TEST(EmailAddressRules, AcceptsAndRefuses) {
  struct Row {
    const char* name;
    QString typed;
    std::optional<QString> expected;
  };
  // The row with two dots in a row records that the domain is checked for a dot and at its two
  // ends, not label by label. Lengths 254 and 255 lie on either side of kMaxLength.
  const Row rows[] = {
      {"plain", QStringLiteral("ann@example.se"), QStringLiteral("ann@example.se")},
      {"spaces around are trimmed", QStringLiteral("  ann@example.se \n"),
       QStringLiteral("ann@example.se")},
      {"dots in a row and a one-letter label", QStringLiteral("a@b..c"), QStringLiteral("a@b..c")},
      {"254 characters", addressOfLength(254), addressOfLength(254)},
      {"255 characters", addressOfLength(255), std::nullopt},
      {"no @", QStringLiteral("ann.example.se"), std::nullopt},
      {"two @", QStringLiteral("a@b@example.se"), std::nullopt},
      {"nothing before @", QStringLiteral("@example.se"), std::nullopt},
      {"no dot after @", QStringLiteral("ann@example"), std::nullopt},
      {"dot right after @", QStringLiteral("ann@.example.se"), std::nullopt},
      {"dot at the end", QStringLiteral("ann@example.se."), std::nullopt},
      {"space inside", QStringLiteral("ann @example.se"), std::nullopt},
      {"empty", QString(), std::nullopt},
  };
  for (const Row& row : rows) {
    // Comparing optionals checks both outcomes at once: an accepted row must return exactly the
    // trimmed text, a refused one no value. The row's name tells which case failed.
    EXPECT_EQ(validatedEmail(row.typed), row.expected) << row.name;
  }
}

}  // namespace
}  // namespace veskar
