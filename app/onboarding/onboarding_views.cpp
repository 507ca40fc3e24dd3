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
  QTemporaryDir dir;
  MemoryStore keychain;
  AccountStore store{AccountConfig{}, nullptr, keychain,
                     Defaults::in(dir.path().toStdString(), "standard")};
};

AccountStore& previewAccount() {
  static std::vector<std::unique_ptr<PreviewAccount>> kept;
  return kept.emplace_back(std::make_unique<PreviewAccount>())->store;
}

QVariantMap withModel(QObject* model) {
  return {{QStringLiteral("model"), QVariant::fromValue(model)}};
}

}  // namespace

void register_onboarding_views(ui::ViewRegistry& registry) {
  const QString module = QStringLiteral("Veskar.Onboarding");
  registry.add(
      QStringLiteral("onboarding.welcome"),
      {module, QStringLiteral("OnboardingView"), {440, 700}, [](const ui::ViewContext& context) {
         return withModel(new OnboardingModel(previewAccount(), context.owner));
       }});
  registry.add(
      QStringLiteral("onboarding.primer"),
      {module, QStringLiteral("VpnPermissionPrimer"), {440, 620}, [](const ui::ViewContext&) {
         return QVariantMap{};
       }});
}

}  // namespace veskar
