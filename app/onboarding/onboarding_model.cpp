// The onboarding pages' view of the account store.
#include "app/onboarding/onboarding_model.h"

#include <QPointer>

#include "app/account/account_number.h"
#include "app/onboarding/new_account_texts.h"
#include "app/runtime/task.h"
#include "app/settings/site_links.h"

namespace veskar {

namespace {

// Runs a store operation as a detached main-thread task the page neither keeps nor cancels.
template <class Operation>
void start(AccountStore& account, Operation operation) {
  QPointer<AccountStore> guarded(&account);
  app::spawn([guarded, operation](app::CancelToken) -> QCoro::Task<> {
    if (AccountStore* a = guarded.data()) co_await operation(*a);
  });
}

}  // namespace

OnboardingModel::OnboardingModel(AccountStore& account, QObject* parent)
    : QObject(parent), account_(account) {
  // The stack is reset before the change is announced, so that a flow the gate builds for it
  // starts from the root.
  // A new number brings the stack back to its root, which then shows it.
  connect(&account_, &AccountStore::newAccountNumberChanged, this, [this] {
    if (account_.newAccountNumber()) resetToRoot();
  });
  // Onboarding opens on its root, without the create confirmation, after a log-out or a deletion:
  // whatever was pushed before the user signed in is gone.
  connect(&account_, &AccountStore::phaseChanged, this, [this] {
    if (account_.phase() == AccountStore::Phase::signedOut && !signedOut_) {
      setConfirmCreate(false);
      resetToRoot();
    }
    signedOut_ = account_.phase() == AccountStore::Phase::signedOut;
  });
  for (auto signal : {&AccountStore::phaseChanged, &AccountStore::newAccountNumberChanged,
                      &AccountStore::newNumberReasonChanged, &AccountStore::needsDeviceSlotChanged,
                      &AccountStore::busyChanged, &AccountStore::lastErrorChanged}) {
    connect(&account_, signal, this, &OnboardingModel::accountChanged);
  }
  resetToRoot();
}

bool OnboardingModel::needsOnboarding() const {
  return account_.needsOnboarding();
}

bool OnboardingModel::needsDeviceSlot() const {
  return account_.needsDeviceSlot();
}

bool OnboardingModel::busy() const {
  return account_.busy();
}

QString OnboardingModel::lastError() const {
  return (account_.lastError() ? account_.lastError()->shown() : QString());
}

QString OnboardingModel::newAccountNumber() const {
  return account_.newAccountNumber().value_or(QString());
}

QString OnboardingModel::groupedNewAccountNumber() const {
  return groupAccountNumber(newAccountNumber());
}

QString OnboardingModel::spokenNewAccountNumber() const {
  return new_account_texts::spokenDigits(newAccountNumber());
}

QString OnboardingModel::newNumberTitle() const {
  return new_account_texts::forReason(account_.newNumberReason()).title;
}

QString OnboardingModel::newNumberMessage() const {
  return new_account_texts::forReason(account_.newNumberReason()).message;
}

QString OnboardingModel::newNumberNavigationTitle() const {
  return new_account_texts::forReason(account_.newNumberReason()).navigationTitle;
}

QString OnboardingModel::rememberedSuffix() const {
  const auto remembered = account_.rememberedNumber();
  return remembered ? remembered->right(4) : QString();
}

QUrl OnboardingModel::termsOfUseURL() const {
  return veskar::termsOfUseURL();
}

QUrl OnboardingModel::privacyPolicyURL() const {
  return veskar::privacyPolicyURL();
}

void OnboardingModel::setPrimerRecord(Defaults defaults) {
  primerRecord_ = std::move(defaults);
  Q_EMIT primerPendingChanged();
}

bool OnboardingModel::primerPending() const {
  return primerRecord_ && !primerRecord_->boolean(kPrimerAnsweredKey);
}

void OnboardingModel::primerAnswered() {
  if (!primerPending()) return;
  primerRecord_->set(kPrimerAnsweredKey, true);
  Q_EMIT primerPendingChanged();
}

void OnboardingModel::push(const OnboardingRoute& route) {
  const auto entry = route.entry();
  router_.push(entry.name, entry.params);
}

void OnboardingModel::resetToRoot() {
  router_.reset(QString::fromLatin1(kOnboardingRootRoute));
}

void OnboardingModel::setConfirmCreate(bool on) {
  if (confirmCreate_ == on) return;
  confirmCreate_ = on;
  Q_EMIT confirmCreateChanged();
}

void OnboardingModel::startCreate() {
  if (account_.rememberedNumber()) {
    // Read again when the dialog opens: the saved number may have changed meanwhile.
    Q_EMIT confirmCreateChanged();
    setConfirmCreate(true);
    return;
  }
  createAccount();
}

void OnboardingModel::useSavedNumberChosen() {
  setConfirmCreate(false);
  resetToRoot();
  push(OnboardingRoute::signIn());
}

void OnboardingModel::createNewAccountChosen() {
  setConfirmCreate(false);
  createAccount();
}

void OnboardingModel::cancelCreate() {
  setConfirmCreate(false);
}

void OnboardingModel::createAccount() {
  start(account_, [](AccountStore& a) { return a.createAccount(); });
}

void OnboardingModel::signIn(const QString& typed) {
  start(account_, [typed](AccountStore& a) { return a.signIn(typed); });
}

void OnboardingModel::adoptSavedNumber() {
  start(account_, [](AccountStore& a) { return a.useSavedNumber(); });
}

void OnboardingModel::clearError() {
  account_.setLastError(std::nullopt);
}

void OnboardingModel::postponeDeviceSlot() {
  // Only ever closes: the store alone opens the sheet.
  account_.setNeedsDeviceSlot(false);
}

void OnboardingModel::acknowledgeNewNumber() {
  account_.setNewAccountNumber(std::nullopt);
}

}  // namespace veskar
