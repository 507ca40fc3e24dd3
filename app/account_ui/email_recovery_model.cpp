// Recovery by e-mail.
#include "app/account_ui/email_recovery_model.h"

#include <QPointer>

namespace veskar {

EmailRecoveryModel::EmailRecoveryModel(AccountStore& account, app::AppClock& clock, QObject* parent)
    : QObject(parent), account_(account), clock_(clock) {}

EmailEntryFormModel* EmailRecoveryModel::newEmailForm() {
  auto* form = new EmailEntryFormModel([this](QString email) { return start(std::move(email)); });
  // The form is made without a parent, so the QML engine must own it and collect it once the view
  // lets go.
  QQmlEngine::setObjectOwnership(form, QQmlEngine::JavaScriptOwnership);
  return form;
}

CodeEntryFormModel* EmailRecoveryModel::newCodeForm(const QString& email) {
  // `email` is captured by value: the reference parameter ends with this call, while the form runs
  // these operations much later.
  auto verify = [this, email](QString code) { return finish(email, std::move(code)); };
  auto resend = [this, email]() -> QCoro::Task<FormFailure> {
    const auto outcome = co_await account_.startEmailRecovery(email);
    co_return formFailureOf(outcome);
  };
  auto* form = new CodeEntryFormModel(email, verify, resend, clock_);
  QQmlEngine::setObjectOwnership(form, QQmlEngine::JavaScriptOwnership);
  return form;
}

QCoro::Task<FormFailure> EmailRecoveryModel::start(QString email) {
  // The model can be destroyed while the request waits; the pointer then reads null and the signal
  // is skipped, yet the form still gets its result.
  QPointer self(this);
  const auto outcome = co_await account_.startEmailRecovery(email);
  // A refused address leaves the address step in place: the text goes back to the form and no code
  // step is asked for. Resending from the code step does not pass through here, so it does not
  // emit codeSent again.
  if (!outcome) co_return formFailureOf(outcome);
  if (self) Q_EMIT codeSent(email);
  co_return std::nullopt;
}

QCoro::Task<FormFailure> EmailRecoveryModel::finish(QString email, QString code) {
  // On success the store holds the new number and the onboarding shows it.
  const auto outcome = co_await account_.finishEmailRecovery(email, code);
  co_return formFailureOf(outcome);
}

}  // namespace veskar
