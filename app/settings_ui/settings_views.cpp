// Screenshot views of the settings module, over controllers that run against an in-process
// tunnel service, with the shared defaults in a private folder.
#include "app/settings_ui/settings_views.h"

#include <QTemporaryDir>
#include <memory>

#include "app/account/account_store.h"
#include "app/runtime/app_clock.h"
#include "app/runtime/task.h"
#include "app/settings/diagnostics_rules.h"
#include "app/settings/launch_at_login.h"
#include "app/settings_ui/settings_model.h"
#include "app/settings_ui/split_tunnel_section_model.h"
#include "app/split/split_tunnel_controller.h"
#include "app/system/system_extension_activator.h"
#include "app/testing/fake_tunnel_service.h"
#include "app/tunnel/tunnel_controller.h"
#include "app/ui/view_registry.h"
#include "platform/container.h"
#include "platform/defaults.h"
#include "platform/info.h"
#include "platform/sysext/testing/fake_backend.h"
#include "shared/veskar_shared.h"

namespace veskar {

namespace {

using Status = SplitTunnelController::Status;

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
  // Last, so that they go first.
  std::unique_ptr<SettingsModel> model;
  std::unique_ptr<SplitTunnelSectionModel> section;
};

SecretLookup found(const QByteArray& bytes) {
  return Result<SecretBytes, SecretStoreError>(SecretBytes(std::span(
      reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()))));
}

// A device record and its credential with the same key, and a token in the application's group.
KeychainStore::Inspection sampleItem(SecretItem item) {
  const QString privateKey = QStringLiteral("eE1oYXQgYSBzYW1wbGUga2V5IGZvciB0aGUgc2hvdCE=");
  const std::string group = "TEAM.com.veskar.ios.tunnel-shared";
  switch (item) {
    case SecretItem::wgDevice: {
      AccountStore::WgDeviceRecord record;
      record.privateKey = privateKey;
      return {found(record.encode()), group};
    }
    case SecretItem::deviceCredential: {
      const QString key = publicKeyOf(privateKey).value_or(QString());
      return {found(AccountStore::StoredDevice{key, "credential"}.encode()), group};
    }
    case SecretItem::tokenCredential:
      return {found("token"), VESKARShared::appGroup()};
    default:
      return {};
  }
}

SettingsModel& makeModel(QObject* owner) {
  auto& sample = *new Sample(owner);
  const std::filesystem::path root = sample.dir.path().toStdString();
  container::set_root(root / "group");
  std::filesystem::create_directories(root / "standard");
  Defaults::set_standard_directory(root / "standard");
  container::create(VESKARShared::appGroup());
  sample.service = std::make_unique<testing::FakeTunnelService>(sample.clock);
  sample.tunnel = std::make_unique<TunnelController>(*sample.service, sample.clock);
  sample.split = std::make_unique<SplitTunnelController>(Defaults::standard(), *sample.service,
                                                         sample.clock);
  sample.activator = std::make_unique<SystemExtensionActivator>(
      std::make_unique<sysext::testing::FakeBackend>(
          [](std::function<void()> call) { app::post(std::move(call)); }),
      std::nullopt);
  sample.activator->state = SystemExtensionActivator::State::of(
      SystemExtensionActivator::State::Kind::notInstalled);
  sample.loginItem = std::make_unique<LaunchAtLogin>(root / "autostart",
                                                     std::vector<std::string>{"/usr/bin/veskar"});
  sample.model = std::make_unique<SettingsModel>(
      SettingsModel::Sources{.tunnel = *sample.tunnel,
                             .loginItem = *sample.loginItem,
                             .activator = *sample.activator,
                             .split = *sample.split,
                             .program = QStringLiteral("/usr/bin/veskar"),
                             .inspect = sampleItem});
  return *sample.model;
}

QVariantMap withModel(QObject* model) {
  return {{QStringLiteral("model"), QVariant::fromValue(model)}};
}

// The split section, on, with two listed apps (the second gone from the disk) in `status`; off:
// an empty list.
ui::ViewDefinition splitView(Status status) {
  return {QStringLiteral("Veskar.Settings"),
          QStringLiteral("SplitTunnelSection"),
          {380, 480},
          [status](const ui::ViewContext& context) {
            auto& sample = *new Sample(context.owner);
            sample.service = std::make_unique<testing::FakeTunnelService>(sample.clock);
            sample.split = std::make_unique<SplitTunnelController>(
                Defaults::in(sample.dir.path().toStdString(), "standard"), *sample.service,
                sample.clock);
            SplitTunnelController& split = *sample.split;
            const bool listed = status != Status::off;
            split.enabled = true;
            if (listed) {
              split.apps = std::vector<SplitTunnelApp>{
                  {"python3", "python3", "/usr/bin/python3"},
                  {"old-tool", std::nullopt, "/opt/old-tool/bin/old-tool"}};
            }
            split.status = status;
            sample.section = std::make_unique<SplitTunnelSectionModel>(
                split, QStringLiteral("/usr/bin/veskar"));
            return QVariantMap{
                {QStringLiteral("split"), QVariant::fromValue<QObject*>(sample.section.get())}};
          }};
}

}  // namespace

void register_settings_views(ui::ViewRegistry& registry) {
  const QString module = QStringLiteral("Veskar.Settings");
  registry.add(QStringLiteral("settings.screen"),
               {module, QStringLiteral("SettingsScreen"), {380, 540},
                [](const ui::ViewContext& context) {
                  return withModel(&makeModel(context.owner));
                }});
  registry.add(QStringLiteral("settings.killswitch.alert"),
               {module, QStringLiteral("SettingsScreen"), {380, 540},
                [](const ui::ViewContext& context) {
                  SettingsModel& model = makeModel(context.owner);
                  model.setKillSwitch(true);  // a fresh install asks first
                  return withModel(&model);
                }});
  registry.add(QStringLiteral("settings.diagnostics"),
               {module, QStringLiteral("SettingsScreen"), {380, 900},
                [](const ui::ViewContext& context) {
                  info::set_values({{diagnostics::kFlagKey, Value("yes")},
                                    {diagnostics::kReceiptKey, Value("/opt/veskar/sandboxReceipt")}});
                  return withModel(&makeModel(context.owner));
                }});
  const struct {
    const char* name;
    Status status;
  } splits[] = {{"settings.split.empty", Status::off},
                {"settings.split.waiting", Status::waitingForVPN},
                {"settings.split.active", Status::active},
                {"settings.split.blocked", Status::blockedByKillSwitch},
                {"settings.split.failed", Status::failed}};
  for (const auto& split : splits) {
    registry.add(QString::fromUtf8(split.name), splitView(split.status));
  }
}

}  // namespace veskar
