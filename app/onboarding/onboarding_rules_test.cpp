// The sign-in field's rules, the new-number page's texts and the onboarding routes.
#include <gtest/gtest.h>

#include "app/account/testing/account_test_support.h"
#include "app/onboarding/new_account_texts.h"
#include "app/onboarding/onboarding_route.h"
#include "app/onboarding/sign_in_rules.h"

namespace veskar {
namespace {

// Feeds fixed inputs to functions that return plain values and compares the results, so no model
// or account store is set up. The field test hands formatted() the raw text, then gives counter()
// and complete() its result, the order the sign-in form uses. The next test skips formatted() to
// show where counting and completeness part on unfiltered text. The route test turns each route
// into a router entry and back.
TEST(SignInRules, FieldKeepsAsciiDigitsGroupedAndCountsThem) {
  struct Row {
    const char* typed;
    const char* shown;
    const char* counter;
    bool complete;
  };
  // The third row holds 17 digits: the last is dropped, so the counter reads 16 / 16 and the
  // number is complete.
  const Row rows[] = {
      {"", "", "0 / 16", false},
      {"1234567", "1234 567", "7 / 16", false},
      {"12345678123456781", "1234 5678 1234 5678", "16 / 16", true},
      {"1234-5678-1234-5678", "1234 5678 1234 5678", "16 / 16", true},
      {"my number is 1234 5678 1234 5678, keep it", "1234 5678 1234 5678", "16 / 16", true},
      {"1234 5678 1234 567", "1234 5678 1234 567", "15 / 16", false},
      {"abc -", "", "0 / 16", false},
      // Arabic-Indic digits are dropped from the field.
      {"\u0661\u0662\u0663\u0664 1234", "1234", "4 / 16", false},
  };
  for (const Row& r : rows) {
    const QString shown = sign_in_rules::formatted(QString::fromUtf8(r.typed));
    EXPECT_EQ(shown, QString::fromUtf8(r.shown)) << r.typed;
    EXPECT_EQ(sign_in_rules::counter(shown), QString::fromUtf8(r.counter)) << r.typed;
    EXPECT_EQ(sign_in_rules::complete(shown), r.complete) << r.typed;
    // The formatted text is a fixed point.
    EXPECT_EQ(sign_in_rules::formatted(shown), shown) << r.typed;
  }
}

TEST(SignInRules, OtherScriptsCountAsNumbersButNeverComplete) {
  // Sixteen Arabic-Indic digits: counted, yet not a number the service takes.
  QString arabic;
  // Appends 17 digits, one over the limit, so the expected 16 / 16 also exercises the cap in
  // counter().
  for (int i = 0; i < 17; ++i) arabic += QChar(0x0661 + i % 9);
  EXPECT_EQ(sign_in_rules::counter(arabic), "16 / 16");
  EXPECT_FALSE(sign_in_rules::complete(arabic));
  // A digit outside the basic plane counts once.
  EXPECT_EQ(sign_in_rules::digitCount(QString::fromUcs4(U"\U0001D7CE1")), 2);
}

TEST(NewAccountTexts, TextsFollowTheReason) {
  using R = AccountStore::NewNumberReason;
  EXPECT_EQ(new_account_texts::forReason(R::created).title, "Your Account Number");
  EXPECT_EQ(new_account_texts::forReason(R::created).navigationTitle, "Account Created");
  EXPECT_EQ(new_account_texts::forReason(R::recovered).title, "Your New Account Number");
  EXPECT_EQ(new_account_texts::forReason(R::recovered).navigationTitle, "Account Recovered");
  // Only the opening words are compared, so the rest of the message can change without failing
  // here.
  EXPECT_TRUE(new_account_texts::forReason(R::recovered).message.startsWith("Your old account"));
  EXPECT_EQ(new_account_texts::spokenDigits("1234 5678"), "1 2 3 4 5 6 7 8");
}

TEST(OnboardingRoute, RoutesRoundTripThroughTheRouter) {
  const OnboardingRoute routes[] = {OnboardingRoute::signIn(), OnboardingRoute::recover(),
                                    OnboardingRoute::recoverEmail(),
                                    OnboardingRoute::recoverCode("me@example.org")};
  for (const auto& route : routes) {
    // from() returns an optional, and an empty one compares unequal to any route, so an
    // unrecognised entry fails here without being dereferenced.
    EXPECT_EQ(OnboardingRoute::from(route.entry()), route) << route.entry().name.toStdString();
  }
  EXPECT_EQ(OnboardingRoute::recoverCode("me@example.org").entry().params.value("email"),
            "me@example.org");
  // The email takes part in the comparison, so two recoverCode routes for different addresses are
  // different routes.
  EXPECT_NE(OnboardingRoute::recoverCode("a@b.c"), OnboardingRoute::recoverCode("d@e.f"));
  // The root entry is not a pushed page and so has no OnboardingRoute.
  EXPECT_EQ(OnboardingRoute::from({kOnboardingRootRoute, {}}), std::nullopt);
}

}  // namespace
}  // namespace veskar
