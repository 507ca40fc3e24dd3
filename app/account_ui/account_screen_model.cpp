// The account screen's state.
#include "app/account_ui/account_screen_model.h"

#include <QPointer>

#include "app/account_ui/account_number_display.h"
#include "app/ui/l10n.h"

namespace veskar {

// Turns the account store into text and flags for a view. The revealed and copied flags live here,
// while the number, devices value, busy state and error are read from the store when asked, and
// the store's signals are passed on so that bindings read them again. Refresh, log-out and
// deletion run as spawned tasks, and closeRequested follows a log-out or a successful deletion.
AccountScreenModel::AccountScreenModel(AccountStore& account, app::AppClock& clock, Copy copy,
                                       QObject* parent)
    : QObject(parent),
      account_(account),
      copy_(std::move(copy)),
      devices_(account),
      recoveryEmail_(account, clock) {
  connect(&account_, &AccountStore::numberChanged, this, &AccountScreenModel::numberChanged);
  for (auto signal : {&AccountStore::infoChanged, &AccountStore::devicesChanged,
                      &AccountStore::busyChanged, &AccountStore::lastErrorChanged}) {
    connect(&account_, signal, this, &AccountScreenModel::storeChanged);
  }
}

bool AccountScreenModel::hasNumber() const {
  return account_.number().has_value();
}

QString AccountScreenModel::number() const {
  return account_.number().value_or(QString());
}

QString AccountScreenModel::numberText() const {
  const auto& number = account_.number();
  return number ? account_number_display::shown(*number, revealed_) : QString();
}

QString AccountScreenModel::devicesValue() const {
  const auto& info = account_.info();
  if (!info) return QStringLiteral("–");
  // Two registered devices and five slots fill the text as "2 of 5".
  return ui::tr_text(QStringLiteral("%lld of %lld"),
                     {static_cast<qlonglong>(account_.devices().size()),
                      static_cast<qlonglong>(info->deviceSlots)});
}

QString AccountScreenModel::lastError() const {
  return (account_.lastError() ? account_.lastError()->shown() : QString());
}

void AccountScreenModel::open() {
  lastTask_ =
      app::spawn([this](app::CancelToken) -> QCoro::Task<> { co_await account_.refresh(); });
}

void AccountScreenModel::toggleReveal() {
  setRevealed(!revealed_);
}

void AccountScreenModel::hideNumber() {
  setRevealed(false);
}

void AccountScreenModel::close() {
  setRevealed(false);
  if (copied_) {
    copied_ = false;
    Q_EMIT copiedChanged();
  }
}

void AccountScreenModel::copyNumber() {
  const auto& number = account_.number();
  if (!number) return;
  copy_(*number);
  // A repeated copy goes to copy_ again, but the flag stays set until close(), so no second signal
  // follows.
  if (!copied_) {
    copied_ = true;
    Q_EMIT copiedChanged();
  }
}

void AccountScreenModel::logOut(bool keepSavedNumber) {
  // The task may outlive the model, so it holds a QPointer, which turns null when the model is
  // destroyed. The store is held by reference and must last until the task ends.
  lastTask_ = app::spawn([self = QPointer(this), &account = account_,
                          keepSavedNumber](app::CancelToken) -> QCoro::Task<> {
    co_await account.logOut(keepSavedNumber);
    if (self) Q_EMIT self->closeRequested();
  });
}

void AccountScreenModel::deleteAccount() {
  lastTask_ =
      app::spawn([self = QPointer(this), &account = account_](app::CancelToken) -> QCoro::Task<> {
        const bool deleted = co_await account.deleteAccount();
        // Unlike logOut(), which asks to close once the call returns, a failed deletion leaves the
        // screen open.
        if (deleted && self) Q_EMIT self->closeRequested();
      });
}

void AccountScreenModel::clearError() {
  account_.setLastError(std::nullopt);
}

void AccountScreenModel::setRevealed(bool revealed) {
  // Hiding an already hidden number signals nothing. Otherwise numberChanged is sent although the
  // number is the same, because revealed and numberText use it as their notification too.
  if (revealed == revealed_) return;
  revealed_ = revealed;
  Q_EMIT numberChanged();
}

}  // namespace veskar
