// Screenshot views of the onboarding module, over an account store that talks to no service and
// keeps its items in memory.
#include "app/onboarding/onboarding_views.h"

#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "app/account/account_store.h"
#include "app/onboarding/onboarding_model.h"
#include "app/secrets/memory_store.h"
#include "app/ui/view_registry.h"

namespace veskar {

namespace {

// A signed-out store with nothing saved; it lives as long as the tool.
struct PreviewAccount {
  // Members initialise in declaration order, and the store's initialiser uses both the folder's
  // path and the keychain, so these two must stay above it. Destruction runs in reverse, so the
  // store goes before its folder.
  QTemporaryDir dir;
  MemoryStore keychain;
  AccountStore store{AccountConfig{}, nullptr, keychain,
                     Defaults::in(dir.path().toStdString(), "standard")};
};

// Each call makes a new account, so a number set for one view does not show in another. Holding
// them by unique_ptr keeps the returned references valid when the vector grows.
AccountStore& previewAccount() {
  static std::vector<std::unique_ptr<PreviewAccount>> kept;
  return kept.emplace_back(std::make_unique<PreviewAccount>())->store;
}

QVariantMap withModel(QObject* model) {
  return {{QStringLiteral("model"), QVariant::fromValue(model)}};
}

ui::ViewDefinition page(const QString& type, std::function<QVariantMap(OnboardingModel*)> more) {
  return {QStringLiteral("Veskar.Onboarding"),
          type,
          {440, 700},
          [more](const ui::ViewContext& context) {
            auto* model = new OnboardingModel(previewAccount(), context.owner);
            // The welcome view passes an empty function, and calling that would throw, hence the
            // test.
            QVariantMap properties = more ? more(model) : QVariantMap{};
            // Inserted last, so this model replaces any "model" key that `more` returned.
            properties.insert(withModel(model));
            return properties;
          }};
}

}  // namespace

void register_onboarding_views(ui::ViewRegistry& registry) {
  registry.add(QStringLiteral("onboarding.welcome"), page(QStringLiteral("OnboardingView"), {}));
  registry.add(
      QStringLiteral("onboarding.signin"), page(QStringLiteral("SignInPage"), [](OnboardingModel*) {
        // Seventeen digits: the field rules keep the first 16, giving "1234 5678 1234 5678".
        return QVariantMap{{QStringLiteral("prefill"), QStringLiteral("1234-5678-1234-5678-9")}};
      }));
  registry.add(QStringLiteral("onboarding.created"),
               page(QStringLiteral("OnboardingView"), [](OnboardingModel* model) {
                 // The page type is the same as for onboarding.welcome; the number set here,
                 // before the properties are returned, makes the difference.
                 model->account().setNewAccountNumber(QStringLiteral("1234567812345678"));
                 return QVariantMap{};
               }));
  registry.add(QStringLiteral("onboarding.primer"),
               {QStringLiteral("Veskar.Onboarding"),
                QStringLiteral("VpnPermissionPrimer"),
                {440, 620},
                [](const ui::ViewContext&) { return QVariantMap{}; }});
}

}  // namespace veskar
