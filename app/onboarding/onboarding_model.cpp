// The onboarding pages' view of the account store.
#include "app/onboarding/onboarding_model.h"

#include <QPointer>

#include "app/runtime/task.h"

namespace veskar {

OnboardingModel::OnboardingModel(AccountStore& account, QObject* parent)
    : QObject(parent), account_(account) {
  for (auto signal : {&AccountStore::phaseChanged, &AccountStore::newAccountNumberChanged,
                      &AccountStore::newNumberReasonChanged, &AccountStore::needsDeviceSlotChanged,
                      &AccountStore::busyChanged, &AccountStore::lastErrorChanged}) {
    connect(&account_, signal, this, &OnboardingModel::accountChanged);
  }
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
  return account_.lastError().value_or(QString());
}

QString OnboardingModel::newAccountNumber() const {
  return account_.newAccountNumber().value_or(QString());
}

bool OnboardingModel::recovered() const {
  return account_.newNumberReason() == AccountStore::NewNumberReason::recovered;
}

void OnboardingModel::createAccount() {
  QPointer<AccountStore> account(&account_);
  app::spawn([account](app::CancelToken) -> QCoro::Task<> {
    if (AccountStore* a = account.data()) co_await a->createAccount();
  });
}

void OnboardingModel::signIn(const QString& typed) {
  QPointer<AccountStore> account(&account_);
  app::spawn([account, typed](app::CancelToken) -> QCoro::Task<> {
    if (AccountStore* a = account.data()) co_await a->signIn(typed);
  });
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
