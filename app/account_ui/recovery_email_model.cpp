// The recovery e-mail row and screen's state.
#include "app/account_ui/recovery_email_model.h"

#include "app/account_ui/recovery_email_rules.h"
#include "app/ui/l10n.h"

namespace veskar {

namespace rules = recovery_email_rules;

RecoveryEmailModel::RecoveryEmailModel(AccountStore& account, app::AppClock& clock, QObject* parent)
    : QObject(parent),
      account_(account),
      clock_(clock),
      emailForm_([this](QString address) { return sendCode(std::move(address)); }) {
  // Both store values feed the row's value, which notifies through storeChanged, and the bound
  // flag also feeds showsCurrent, which notifies through stateChanged. Each store signal is
  // therefore relayed to both, or one of the bindings would go stale.
  for (auto signal :
       {&AccountStore::recoveryEmailChanged, &AccountStore::recoveryEmailBoundChanged}) {
    connect(&account_, signal, this, &RecoveryEmailModel::storeChanged);
    connect(&account_, signal, this, &RecoveryEmailModel::stateChanged);
  }
}

RecoveryEmailModel::~RecoveryEmailModel() = default;

QString RecoveryEmailModel::valueText() const {
  switch (rules::rowValue(account_.recoveryEmail(), account_.recoveryEmailBound())) {
    case rules::RowValue::address:
      // The dereference holds because rowValue returns `address` just when the kept address has a
      // value.
      return rules::isolated(*account_.recoveryEmail());
    case rules::RowValue::on:
      return ui::tr_text(QStringLiteral("On"));
    case rules::RowValue::off:
      return ui::tr_text(QStringLiteral("Off"));
    case rules::RowValue::none:
      break;
  }
  return {};
}

bool RecoveryEmailModel::showsCurrent() const {
  return rules::showsCurrent(account_.recoveryEmailBound(), changing_);
}

QString RecoveryEmailModel::currentAddress() const {
  const auto& kept = account_.recoveryEmail();
  return kept ? rules::isolated(*kept) : QString();
}

// Resets what belongs to one visit, the code step, typed address, count, change mode and removal
// error, before asking the service. The answer is not read here; it arrives through the store's
// change signals.
void RecoveryEmailModel::open() {
  setCodeFor(std::nullopt);
  emailForm_.reset();
  confirmed_ = 0;
  // A removal that still runs keeps its mark.
  setState(false, removing_, {});
  lastTask_ = app::spawn(
      [this](app::CancelToken) -> QCoro::Task<> { co_await account_.refreshRecoveryEmail(); });
}

void RecoveryEmailModel::startChange() {
  emailForm_.reset();
  // Entering change mode leaves a running removal and its last error as they were.
  setState(true, removing_, removeError_);
}

void RecoveryEmailModel::closeCode() {
  setCodeFor(std::nullopt);
}

void RecoveryEmailModel::remove() {
  if (removing_) return;
  // Marked before the task is spawned, so a second call returns at the check above; the previous
  // attempt's error is cleared at the same time.
  setState(changing_, true, {});
  lastTask_ = app::spawn([self = QPointer(this)](app::CancelToken) -> QCoro::Task<> {
    // Checked once before the store is reached through the model and again after the wait, since
    // the model may go away at either point.
    if (!self) co_return;
    const auto outcome = co_await self->account_.removeRecoveryEmail();
    if (!self) co_return;
    const FormFailure failure = formFailureOf(outcome);
    // `changing_` is read after the wait, so a change started while the removal ran is kept.
    // Success gives an empty error text.
    self->setState(self->changing_, false, failure.value_or(QString()));
  });
}

QCoro::Task<FormFailure> RecoveryEmailModel::sendCode(QString address) {
  QPointer self(this);
  const auto outcome = co_await account_.addRecoveryEmail(address);
  if (!outcome) co_return formFailureOf(outcome);
  // The code step opens once the service has accepted the address. The address form is not reset,
  // so closeCode() returns to what was typed.
  if (self) setCodeFor(address);
  co_return std::nullopt;
}

// Leaves the code form alone, because setCodeFor would replace the very form that asked for the
// resend.
QCoro::Task<FormFailure> RecoveryEmailModel::sendAgain(QString address) {
  const auto outcome = co_await account_.addRecoveryEmail(address);
  co_return formFailureOf(outcome);
}

QCoro::Task<FormFailure> RecoveryEmailModel::verify(QString address, QString code) {
  QPointer self(this);
  const auto outcome = co_await account_.confirmRecoveryEmail(address, code);
  if (!outcome) co_return formFailureOf(outcome);
  if (!self) co_return std::nullopt;
  // Raised before setState, whose stateChanged also announces this counter. It counts
  // confirmations since the last open().
  ++confirmed_;
  setState(false, removing_, removeError_);
  // Drops the form that is still waiting for this answer, which works because setCodeFor defers
  // the deletion.
  setCodeFor(std::nullopt);
  co_return std::nullopt;
}

// Replaces the code form even when the address is the same, so each step starts fresh; without an
// address it just closes the step.
void RecoveryEmailModel::setCodeFor(const std::optional<QString>& address) {
  if (codeForm_) {
    // QML may still hold the old form until it rebinds.
    codeForm_->deleteLater();
    codeForm_ = nullptr;
  }
  if (address) {
    // Both closures copy the address, as the caller's optional may be gone by the time a code is
    // entered.
    auto verifyCode = [this, address = *address](QString code) {
      return verify(address, std::move(code));
    };
    auto resendCode = [this, address = *address]() -> QCoro::Task<FormFailure> {
      return sendAgain(address);
    };
    // Being a child of the model, the form stays under C++ ownership and is not collected by the
    // QML engine.
    codeForm_ = new CodeEntryFormModel(*address, verifyCode, resendCode, clock_, this);
  }
  Q_EMIT codeFormChanged();
}

void RecoveryEmailModel::setState(bool changing, bool removing, QString removeError) {
  changing_ = changing;
  removing_ = removing;
  removeError_ = std::move(removeError);
  Q_EMIT stateChanged();
}

}  // namespace veskar
