// The code form's state.
#include "app/account_ui/code_entry_form_model.h"

#include <QPointer>

#include "app/account_ui/code_entry_rules.h"

namespace veskar {

namespace {
// Runs the entry of an e-mailed code: typed text is reduced to digits, the sixth digit starts the
// verification, and a failure comes back as an error text with the code emptied. `working_` lets
// one verification run at a time. The resend wait is not counted down: it is worked out from the
// clock and `resendAt_` whenever it is read, and the timer merely tells the screen to read it
// again.
constexpr int kTickMs = 1000;  // the wait is shown in whole seconds
}  // namespace

CodeEntryFormModel::CodeEntryFormModel(QString email, FormOperation verify, FormAction resend,
                                       app::AppClock& clock, QObject* parent)
    : QObject(parent),
      email_(std::move(email)),
      verify_(std::move(verify)),
      resend_(std::move(resend)),
      clock_(clock),
      resendAt_(clock.now() + code_entry_rules::kResendWait) {
  tick_.setInterval(kTickMs);
  connect(&tick_, &QTimer::timeout, this, &CodeEntryFormModel::resendChanged);
  tick_.start();
}

void CodeEntryFormModel::setCode(const QString& typed) {
  // Also ends the round trip when a field writes back the digits it was just told about.
  if (typed == code_) return;
  const QString digits = code_entry_rules::codeDigits(typed);
  const bool changed = digits != code_;
  code_ = digits;
  // Also when only refused characters were typed: the field shows the kept digits again.
  if (changed || typed != digits) Q_EMIT codeChanged();
  if (!digits.isEmpty()) setError({});
  if (digits.size() == code_entry_rules::kCodeLength && !working_) submit();
}

bool CodeEntryFormModel::canVerify() const {
  return code_.size() == code_entry_rules::kCodeLength;
}

QString CodeEntryFormModel::resendWait() const {
  return code_entry_rules::waitText(code_entry_rules::secondsLeft(clock_.now(), resendAt_));
}

bool CodeEntryFormModel::resendEnabled() const {
  // Seconds are rounded up, so half a second left still counts as 1 and keeps the button off until
  // the wait's text is empty.
  return code_entry_rules::secondsLeft(clock_.now(), resendAt_) < 1 && !working_;
}

void CodeEntryFormModel::submit() {
  if (!canVerify() || working_) return;
  setWorking(true);
  setError({});
  lastVerify_ = app::spawn(
      [self = QPointer(this), verify = verify_, code = code_](app::CancelToken) -> QCoro::Task<> {
        const FormFailure failure = co_await verify(code);
        // The form can be destroyed while the verification is awaited.
        if (!self) co_return;
        if (failure) {
          self->setError(*failure);
          // The failure's text stays: only a typed digit removes it.
          self->code_.clear();
          Q_EMIT self->codeChanged();
        }
        // Ends last, so listeners already find the error and the emptied code.
        self->setWorking(false);
      });
}

void CodeEntryFormModel::resend() {
  setError({});
  resendAt_ = clock_.now() + code_entry_rules::kResendWait;
  Q_EMIT resendChanged();
  lastResend_ =
      app::spawn([self = QPointer(this), resend = resend_](app::CancelToken) -> QCoro::Task<> {
        const FormFailure failure = co_await resend();
        if (self && failure) self->setError(*failure);
      });
}

void CodeEntryFormModel::setWorking(bool working) {
  if (working == working_) return;
  working_ = working;
  Q_EMIT workingChanged();
  // `resendEnabled` depends on `working_` too.
  Q_EMIT resendChanged();
}

void CodeEntryFormModel::setError(const QString& error) {
  if (error == error_) return;
  error_ = error;
  Q_EMIT errorChanged();
}

}  // namespace veskar
