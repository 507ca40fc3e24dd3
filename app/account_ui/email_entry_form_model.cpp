// The e-mail address form's state.
#include "app/account_ui/email_entry_form_model.h"

#include <QPointer>

#include "app/account_ui/email_address_rules.h"

namespace veskar {

// Holds the address form's state: edits go through setEmail, which drops the old failure, and
// submit checks the address again before passing it to `send_`. `working_` blocks a second send
// until the first has ended.
EmailEntryFormModel::EmailEntryFormModel(FormOperation send, QObject* parent)
    : QObject(parent), send_(std::move(send)) {}

void EmailEntryFormModel::setEmail(const QString& email) {
  if (email == email_) return;
  email_ = email;
  setError({});
  Q_EMIT emailChanged();
}

bool EmailEntryFormModel::canSend() const {
  return email_address_rules::validatedEmail(email_).has_value();
}

void EmailEntryFormModel::submit() {
  const auto address = email_address_rules::validatedEmail(email_);
  if (!address || working_) return;
  setWorking(true);
  setError({});
  lastSend_ = app::spawn(
      [self = QPointer(this), send = send_, address = *address](app::CancelToken) -> QCoro::Task<> {
        const FormFailure failure = co_await send(address);
        // The form may have closed meanwhile; the operation still ran to its end.
        if (!self) co_return;
        if (failure) self->setError(*failure);
        self->setWorking(false);
      });
}

void EmailEntryFormModel::reset() {
  setEmail({});
  // Needed as well: setEmail returns early when the address is already empty, which would leave
  // the text of a send that failed after an earlier reset.
  setError({});
}

void EmailEntryFormModel::setWorking(bool working) {
  if (working == working_) return;
  working_ = working;
  Q_EMIT workingChanged();
}

void EmailEntryFormModel::setError(const QString& error) {
  if (error == error_) return;
  error_ = error;
  Q_EMIT errorChanged();
}

}  // namespace veskar
