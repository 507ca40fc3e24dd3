// Settings models over in-process controllers for screenshots and Qt Quick tests: the tunnel
// service in memory, the shared defaults and the autostart folder in a private folder.
#pragma once

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/account/account_store.h"
#include "app/runtime/app_clock.h"
#include "app/runtime/task.h"
#include "app/settings/launch_at_login.h"
#include "app/settings_ui/settings_model.h"
#include "app/settings_ui/split_tunnel_section_model.h"
#include "app/split/split_tunnel_controller.h"
#include "app/system/system_extension_activator.h"
#include "app/testing/fake_tunnel_service.h"
#include "app/tunnel/tunnel_controller.h"
#include "platform/container.h"
#include "platform/defaults.h"
#include "platform/sysext/testing/fake_backend.h"
#include "shared/veskar_shared.h"

namespace veskar::testing {

// The controllers behind one rendered screen and its model, owned by the view's owner.
struct SettingsSample : QObject {
  explicit SettingsSample(QObject* owner) : QObject(owner) {}
  // Members are destroyed in reverse order, so the folder and the clock outlast the service, and
  // the service outlasts the controllers built over it. Keep that order when adding a member.
  QTemporaryDir dir;
  app::ManualAppClock clock;
  std::unique_ptr<FakeTunnelService> service;
  std::unique_ptr<TunnelController> tunnel;
  std::unique_ptr<SplitTunnelController> split;
  std::unique_ptr<SystemExtensionActivator> activator;
  std::unique_ptr<LaunchAtLogin> loginItem;
  // Last, so that they go first.
  std::unique_ptr<SettingsModel> model;
  std::unique_ptr<SplitTunnelSectionModel> section;
};

// Wraps the bytes as a successful lookup, viewed as unsigned because QByteArray hands out plain
// char.
inline SecretLookup sampleFound(const QByteArray& bytes) {
  return Result<SecretBytes, SecretStoreError>(SecretBytes(std::span(
      reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()))));
}

// A device record and its credential with the same key, and a token in the application's group.
inline KeychainStore::Inspection sampleItem(SecretItem item) {
  // Shared by the two device cases, which would no longer match if each had a key of its own.
  const QString privateKey = QStringLiteral("eE9jLQPwOBOeGO3frLGrd6A6GICugfL2pNCpf8wrxAW=");
  const std::string group = "TEAM.com.veskar.ios.tunnel-shared";
  switch (item) {
    case SecretItem::wgDevice: {
      AccountStore::WgDeviceRecord record;
      record.privateKey = privateKey;
      return {sampleFound(record.encode()), group};
    }
    case SecretItem::deviceCredential: {
      // The credential carries the public key derived from the record's private key, or an empty
      // one if the derivation gives nothing.
      const QString key = publicKeyOf(privateKey).value_or(QString());
      return {sampleFound(AccountStore::StoredDevice{key, "credential"}.encode()), group};
    }
    case SecretItem::tokenCredential:
      return {sampleFound("token"), VESKARShared::appGroup()};
    // Other items, the account number among them, get a default inspection.
    default:
      return {};
  }
}

// A fresh install, the tunnel service in `service`; the sample belongs to `owner`.
inline SettingsModel& makeSettingsSample(
    QObject* owner, SystemExtensionActivator::State service = SystemExtensionActivator::State::of(
                        SystemExtensionActivator::State::Kind::notInstalled)) {
  // Freed through its QObject parent, so the returned reference is good only as long as `owner`
  // lives.
  auto& sample = *new SettingsSample(owner);
  const std::filesystem::path root = sample.dir.path().toStdString();
  // The container root and the standard directory are redirected before the group container is
  // created and `Defaults::standard()` is used, so that both land in the temporary folder and not
  // in the user's own settings.
  container::set_root(root / "group");
  std::filesystem::create_directories(root / "standard");
  Defaults::set_standard_directory(root / "standard");
  container::create(VESKARShared::appGroup());
  // The controllers take the service and the clock by reference, so the service has to exist
  // first.
  sample.service = std::make_unique<FakeTunnelService>(sample.clock);
  sample.tunnel = std::make_unique<TunnelController>(*sample.service, sample.clock);
  sample.split =
      std::make_unique<SplitTunnelController>(Defaults::standard(), *sample.service, sample.clock);
  // The fake backend is given `app::post` to hand its calls to.
  sample.activator = std::make_unique<SystemExtensionActivator>(
      std::make_unique<sysext::testing::FakeBackend>(
          [](std::function<void()> call) { app::post(std::move(call)); }),
      std::nullopt);
  // The requested state is put in directly; no query is run here to reach it.
  sample.activator->state = std::move(service);
  sample.loginItem = std::make_unique<LaunchAtLogin>(root / "autostart",
                                                     std::vector<std::string>{"/usr/bin/veskar"});
  // Built last because its sources refer to the controllers above. `sampleItem` takes the place of
  // a real keychain inspection.
  sample.model = std::make_unique<SettingsModel>(
      SettingsModel::Sources{.tunnel = *sample.tunnel,
                             .loginItem = *sample.loginItem,
                             .activator = *sample.activator,
                             .split = *sample.split,
                             .program = QStringLiteral("/usr/bin/veskar"),
                             .inspect = sampleItem});
  return *sample.model;
}

// The split-tunnelling section, on, with three listed apps in `status` (one with a desktop entry
// and its icon, one plain program, one gone from the disk); off: an empty list. The sample belongs
// to `owner`.
inline SplitTunnelSectionModel& makeSplitSample(QObject* owner,
                                                SplitTunnelController::Status status) {
  auto& sample = *new SettingsSample(owner);
  sample.service = std::make_unique<FakeTunnelService>(sample.clock);
  // Uses a defaults suite inside its own folder, so the process's standard directory stays as it
  // was.
  sample.split = std::make_unique<SplitTunnelController>(
      Defaults::in(sample.dir.path().toStdString(), "standard"), *sample.service, sample.clock);
  SplitTunnelController& split = *sample.split;
  split.enabled = true;
  const std::filesystem::path root = sample.dir.path().toStdString();
  // With `off` no files are made and the app list is left as the controller created it.
  if (status != SplitTunnelController::Status::off) {
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_directories(root / "data" / "applications");
    const auto program = root / "bin" / "text-editor";
    const auto plain = root / "bin" / "sync-client";
    // Empty files will do, since the model only asks whether a program exists. Each temporary
    // stream closes at the end of its statement, so the file is on disk for the steps below.
    std::ofstream(program) << "";
    std::ofstream(plain) << "";
    std::ofstream(root / "text-editor.svg")
        << R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">)"
        << R"(<rect x="3" y="2" width="26" height="28" rx="5" fill="#3b82f6"/>)"
        << R"(<path d="M9 10h14M9 16h14M9 22h9" stroke="#fff" stroke-width="2.5"/></svg>)";
    // The translated names let the row follow the application's language: "Texteditor" in German,
    // "Text Editor" where no translation fits.
    std::ofstream(root / "data" / "applications" / "org.example.TextEditor.desktop")
        << "[Desktop Entry]\nType=Application\nName=Text Editor\nName[de]=Texteditor\n"
        << "Name[ar]=\u0645\u062d\u0631\u0631 \u0627\u0644\u0646\u0635\u0648\u0635\n"
        << "Icon=" << (root / "text-editor.svg").string() << "\nExec=" << program.string()
        << " %F\n";
    // `canonical` resolves links in the temporary folder's path and throws for a missing file, so
    // it runs after the programs are written. The third app is meant to be missing, so its path is
    // given as plain text.
    split.apps = std::vector<SplitTunnelApp>{
        {"org.example.TextEditor", "text-editor", std::filesystem::canonical(program).string()},
        {"sync-client", "sync-client", std::filesystem::canonical(plain).string()},
        {"old-tool", std::nullopt, "/opt/old-tool/bin/old-tool"}};
  }
  split.status = status;
  // Made after the list and the status are set, so its first scan already sees them.
  sample.section =
      std::make_unique<SplitTunnelSectionModel>(split, QStringLiteral("/usr/bin/veskar"));
  // The constructor scanned with the XDG folders; this scans again with the sample's folder alone,
  // so entries installed on the machine do not affect the picture.
  sample.section->setDataDirs({root / "data"});
  return *sample.section;
}

}  // namespace veskar::testing
