// Screenshot views of the settings module, over controllers that run against an in-process
// tunnel service, with the shared defaults in a private folder.
#include "app/settings_ui/settings_views.h"

#include "app/settings/diagnostics_rules.h"
#include "app/settings_ui/testing/settings_sample.h"
#include "app/ui/view_registry.h"
#include "platform/info.h"

namespace veskar {

namespace {

using Status = SplitTunnelController::Status;

// The parameter is a QObject pointer so that the variant holds that type, whatever model class the
// caller passes in.
QVariantMap withModel(QObject* model) {
  return {{QStringLiteral("model"), QVariant::fromValue(model)}};
}

// The builder runs later than this function, so it captures the status by value. This view's model
// is passed under the name "split", which is why withModel() is not used here.
ui::ViewDefinition splitView(Status status) {
  return {QStringLiteral("Veskar.Settings"),
          QStringLiteral("SplitTunnelSection"),
          {380, 480},
          [status](const ui::ViewContext& context) {
            QObject* model = &testing::makeSplitSample(context.owner, status);
            return QVariantMap{{QStringLiteral("split"), QVariant::fromValue(model)}};
          }};
}

}  // namespace

// Registering only stores builders. Each one makes its own sample, tied to the context's owner,
// when its view is opened, so a press made for one view does not carry over to another's model.
void register_settings_views(ui::ViewRegistry& registry) {
  const QString module = QStringLiteral("Veskar.Settings");
  registry.add(
      QStringLiteral("settings.screen"),
      {module, QStringLiteral("SettingsScreen"), {380, 540}, [](const ui::ViewContext& context) {
         return withModel(&testing::makeSettingsSample(context.owner));
       }});
  registry.add(
      QStringLiteral("settings.killswitch.alert"),
      {module, QStringLiteral("SettingsScreen"), {380, 540}, [](const ui::ViewContext& context) {
         // The press is made before the model is handed over, so the alert is already pending when
         // the screen first reads it.
         SettingsModel& model = testing::makeSettingsSample(context.owner);
         model.setKillSwitch(true);  // a fresh install asks first
         return withModel(&model);
       }});
  registry.add(
      QStringLiteral("settings.diagnostics"),
      {module, QStringLiteral("SettingsScreen"), {380, 900}, [](const ui::ViewContext& context) {
         // These values must be set before the screen is built: diagnosticsAvailable is a constant
         // property, so a later change would send no signal to make the screen read it again.
         info::set_values({{diagnostics::kFlagKey, Value("yes")},
                           {diagnostics::kReceiptKey, Value("/opt/veskar/sandboxReceipt")}});
         return withModel(&testing::makeSettingsSample(context.owner));
       }});
  // The desktop's sections with the tunnel service refused (its "Try Again") and waiting for the
  // password dialog.
  using ServiceState = SystemExtensionActivator::State;
  const struct {
    const char* name;
    ServiceState state;
  } services[] = {
      {"settings.service.denied", ServiceState::denied(SystemExtensionText::denied)},
      {"settings.service.approval", ServiceState::of(ServiceState::Kind::needsApproval)}};
  for (const auto& service : services) {
    registry.add(QString::fromUtf8(service.name),
                 {module,
                  QStringLiteral("DesktopSettingsSections"),
                  {380, 480},
                  [state = service.state](const ui::ViewContext& context) {
                    return withModel(&testing::makeSettingsSample(context.owner, state));
                  }});
  }
  const struct {
    const char* name;
    Status status;
  } splits[] = {{"settings.split.empty", Status::off},
                {"settings.split.waiting", Status::waitingForVPN},
                {"settings.split.active", Status::active},
                {"settings.split.blocked", Status::blockedByKillSwitch},
                {"settings.split.failed", Status::failed}};
  // Each status gets its own view, so all the results of statusLine() can be seen, including
  // "off", which has no line.
  for (const auto& split : splits) {
    registry.add(QString::fromUtf8(split.name), splitView(split.status));
  }
}

}  // namespace veskar
