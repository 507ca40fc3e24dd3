// The e-mail form: only a checked address is sent, trimmed, one send at a time; a failure's text
// shows until the address is edited.
#include "app/account_ui/email_entry_form_model.h"

#include <gtest/gtest.h>

#include "app/account/testing/account_test_support.h"
#include "app/account_ui/testing/pending_operation.h"

namespace veskar {
namespace {

// Each test gets its own form wired to a send that stays open until the test calls answer(), so
// the state in the middle of a send can be checked.
class EmailEntryFormTest : public ::testing::Test {
 protected:
  EmailEntryFormTest() { testing::ensureCoreApplication(); }

  // Stands before `form` because members are built in declaration order and the operation handed
  // to the form keeps a pointer to this object.
  testing::PendingOperation send;
  EmailEntryFormModel form{send.operation()};
};

TEST_F(EmailEntryFormTest, SendsTheTrimmedAddressOnceWhileWorking) {
  form.setEmail(QStringLiteral("  ann@example.se "));
  EXPECT_TRUE(form.canSend());
  form.submit();
  // The first send is still waiting at its gate here, so a form that let this through would record
  // two calls.
  form.submit();
  EXPECT_TRUE(form.working());
  EXPECT_EQ(send.calls, std::vector<QString>{QStringLiteral("ann@example.se")});
  // Trimming applies to what is sent; the field keeps the spaces as typed.
  EXPECT_EQ(form.email(), QStringLiteral("  ann@example.se "));
  send.answer();
  EXPECT_FALSE(form.working());
  EXPECT_EQ(form.error(), QString());
}

TEST_F(EmailEntryFormTest, RefusedAddressIsNeverSent) {
  form.setEmail(QStringLiteral("ann@example"));
  EXPECT_FALSE(form.canSend());
  // Called although canSend() is false, so submit() itself has to refuse the address.
  form.submit();
  EXPECT_TRUE(send.calls.empty());
  EXPECT_FALSE(form.working());
  EXPECT_EQ(form.error(), QString());
}

TEST_F(EmailEntryFormTest, FailureShowsUntilTheAddressIsEdited) {
  const QString unavailable =
      QStringLiteral("Email recovery isn’t available right now. Try again later.");
  form.setEmail(QStringLiteral("ann@example.se"));
  form.submit();
  send.answer(unavailable);
  EXPECT_EQ(form.error(), unavailable);
  EXPECT_FALSE(form.working());
  // The edit alone clears the failure; no new submit is needed.
  form.setEmail(QStringLiteral("ann@example.s"));
  EXPECT_EQ(form.error(), QString());
}

}  // namespace
}  // namespace veskar
