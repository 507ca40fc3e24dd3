// Texts of the new-number page.
#include "app/onboarding/new_account_texts.h"

#include <QStringList>

namespace veskar::new_account_texts {

// Picks the page's three texts by the reason for the new number, and spaces out a number's digits
// for speech; neither function keeps state.
Texts forReason(AccountStore::NewNumberReason reason) {
  switch (reason) {
    case AccountStore::NewNumberReason::created:
      return {QStringLiteral("Your Account Number"),
              QStringLiteral("This number is how you sign in. Store it in a password manager or "
                             "write it down. Anyone with it can use your account."),
              QStringLiteral("Account Created")};
    case AccountStore::NewNumberReason::recovered:
      return {QStringLiteral("Your New Account Number"),
              QStringLiteral("Your old account number no longer works, and devices that used it "
                             "were signed out. Save this new number in a password manager or "
                             "write it down."),
              QStringLiteral("Account Recovered")};
  }
  // Reached only with a value outside the named reasons. Leaving out a default case lets the
  // compiler warn when a reason is added.
  return {};
}

QString spokenDigits(const QString& number) {
  QStringList digits;
  for (QChar c : number) {
    // Grouping spaces are skipped, so "1234 56" becomes "1 2 3 4 5 6".
    if (c.isDigit()) digits << QString(c);
  }
  return digits.join(u' ');
}

}  // namespace veskar::new_account_texts
