// The code form on a manual clock: six digits submit once, a failure empties the code and keeps
// its text until the next digit, and the resend button's wait.
#include "app/account_ui/code_entry_form_model.h"

#include <gtest/gtest.h>

#include "app/account/testing/account_test_support.h"
#include "app/account_ui/testing/pending_operation.h"

namespace veskar {
namespace {

// Drives the form with a clock moved by hand and operations that stay pending until the test
// answers them, so the state during a verification can be checked between typing and the answer.
// Each test starts from a fresh form whose resend wait has just begun.
const QString kWrong = QStringLiteral("That code is incorrect or has expired.");

class CodeEntryFormTest : public ::testing::Test {
 protected:
  CodeEntryFormTest() { testing::ensureCoreApplication(); }

  // The clock and both operations are declared before the form because its initializer uses them;
  // they are also destroyed after it.
  app::ManualAppClock clock;
  testing::PendingOperation verify;
  testing::PendingOperation resend;
  CodeEntryFormModel form{QStringLiteral("ann@example.se"), verify.operation(), resend.action(),
                          clock};
};

TEST_F(CodeEntryFormTest, PastedCodeSubmitsOnceAndAFailureEmptiesItKeepingTheText) {
  form.setCode(QStringLiteral("123-456"));
  EXPECT_EQ(form.code(), QStringLiteral("123456"));
  EXPECT_TRUE(form.working());
  form.setCode(QStringLiteral("1234567"));  // a seventh digit while the first runs
  form.submit();
  // One call although three steps could have sent the code: the paste, the longer text, which is
  // cut to the same six digits, and the explicit submit.
  ASSERT_EQ(verify.calls, std::vector<QString>{QStringLiteral("123456")});

  verify.answer(kWrong);
  EXPECT_FALSE(form.working());
  EXPECT_EQ(form.code(), QString());
  EXPECT_EQ(form.error(), kWrong);

  form.setCode(QStringLiteral("x"));  // no digit: the text stays
  EXPECT_EQ(form.error(), kWrong);
  form.setCode(QStringLiteral("7"));
  EXPECT_EQ(form.error(), QString());
  EXPECT_FALSE(form.canVerify());
  form.submit();  // fewer than six digits are never sent
  EXPECT_EQ(verify.calls.size(), 1u);
}

TEST_F(CodeEntryFormTest, SuccessKeepsTheCode) {
  form.setCode(QStringLiteral("654321"));
  verify.answer();
  EXPECT_FALSE(form.working());
  EXPECT_EQ(form.code(), QStringLiteral("654321"));
  EXPECT_EQ(form.error(), QString());
}

TEST_F(CodeEntryFormTest, ResendWaitsAMinuteAndRestartsEvenWhenItFails) {
  struct Step {
    double advance;
    const char* wait;
    bool enabled;
  };
  // Advances add up to 0, 1, 59.5 and 60 seconds. At 59.5 half a second is left, which rounds up
  // to "0:01".
  const Step opening[] = {
      {0, "1:00", false}, {1, "0:59", false}, {58.5, "0:01", false}, {0.5, "", true}};
  double at = 0;
  for (const Step& step : opening) {
    clock.advance(step.advance);
    at += step.advance;
    EXPECT_EQ(form.resendWait(), QString::fromLatin1(step.wait)) << at;
    EXPECT_EQ(form.resendEnabled(), step.enabled) << at;
  }

  form.resend();
  EXPECT_EQ(form.resendWait(), QStringLiteral("1:00"));
  EXPECT_FALSE(form.resendEnabled());
  resend.answer(QStringLiteral("Too many attempts. Wait a few minutes and try again."));
  EXPECT_EQ(resend.calls.size(), 1u);
  EXPECT_EQ(form.error(), QStringLiteral("Too many attempts. Wait a few minutes and try again."));
  // The failed resend did not take back the wait it started.
  EXPECT_EQ(form.resendWait(), QStringLiteral("1:00"));
}

TEST_F(CodeEntryFormTest, ResendIsRefusedWhileAVerificationRuns) {
  // Uses up the opening wait, so only the running verification can hold the button back.
  clock.advance(60);
  EXPECT_TRUE(form.resendEnabled());
  form.setCode(QStringLiteral("111111"));
  EXPECT_FALSE(form.resendEnabled());
  verify.answer(kWrong);
  EXPECT_TRUE(form.resendEnabled());
}

}  // namespace
}  // namespace veskar
