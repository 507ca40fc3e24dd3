// Screenshot views of the settings module, over controllers that run against an in-process
// tunnel service, with the shared defaults in a private folder.
#include "app/settings_ui/settings_views.h"

#include <QTemporaryDir>
#include <memory>

#include "app/runtime/app_clock.h"
#include "app/runtime/task.h"
#include "app/settings/launch_at_login.h"
#include "app/settings_ui/settings_model.h"
#include "app/split/split_tunnel_controller.h"
#include "app/system/system_extension_activator.h"
#include "app/testing/fake_tunnel_service.h"
#include "app/tunnel/tunnel_controller.h"
#include "app/ui/view_registry.h"
#include "platform/container.h"
#include "platform/defaults.h"
#include "platform/sysext/testing/fake_backend.h"
#include "shared/veskar_shared.h"

namespace veskar {

namespace {

// The controllers behind one rendered screen and its model, owned by the view's owner.
struct Sample : QObject {
  explicit Sample(QObject* owner) : QObject(owner) {}
  QTemporaryDir dir;
  app::ManualAppClock clock;
  std::unique_ptr<testing::FakeTunnelService> service;
  std::unique_ptr<TunnelController> tunnel;
  std::unique_ptr<SplitTunnelController> split;
  std::unique_ptr<SystemExtensionActivator> activator;
  std::unique_ptr<LaunchAtLogin> loginItem;
  // Last, so that it goes first.
  std::unique_ptr<SettingsModel> model;
};

SettingsModel& makeModel(QObject* owner) {
  auto& sample = *new Sample(owner);
  const std::filesystem::path root = sample.dir.path().toStdString();
  container::set_root(root / "group");
  std::filesystem::create_directories(root / "standard");
  Defaults::set_standard_directory(root / "standard");
  container::create(VESKARShared::appGroup());
  sample.service = std::make_unique<testing::FakeTunnelService>(sample.clock);
  sample.tunnel = std::make_unique<TunnelController>(*sample.service, sample.clock);
  sample.split =
      std::make_unique<SplitTunnelController>(Defaults::standard(), *sample.service, sample.clock);
  sample.activator = std::make_unique<SystemExtensionActivator>(
      std::make_unique<sysext::testing::FakeBackend>(
          [](std::function<void()> call) { app::post(std::move(call)); }),
      std::nullopt);
  sample.loginItem = std::make_unique<LaunchAtLogin>(root / "autostart",
                                                     std::vector<std::string>{"/usr/bin/veskar"});
  sample.model =
      std::make_unique<SettingsModel>(*sample.tunnel, *sample.loginItem, *sample.activator);
  return *sample.model;
}

QVariantMap withModel(QObject* model) {
  return {{QStringLiteral("model"), QVariant::fromValue(model)}};
}

}  // namespace

void register_settings_views(ui::ViewRegistry& registry) {
  const QString module = QStringLiteral("Veskar.Settings");
  registry.add(
      QStringLiteral("settings.screen"),
      {module, QStringLiteral("SettingsScreen"), {380, 540}, [](const ui::ViewContext& context) {
         return withModel(&makeModel(context.owner));
       }});
}

}  // namespace veskar
