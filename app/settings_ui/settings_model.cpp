// The settings screen's model.
#include "app/settings_ui/settings_model.h"

#include <QDesktopServices>
#include <QPointer>
#include <QUrl>

#include "app/runtime/task.h"
#include "app/settings/diagnostics_rules.h"
#include "app/settings/launch_at_login.h"
#include "app/settings/site_links.h"
#include "app/settings_ui/settings_rules.h"
#include "app/settings_ui/split_tunnel_section_model.h"
#include "app/system/system_extension_notice.h"
#include "app/tunnel/tunnel_controller.h"
#include "platform/info.h"
#include "shared/veskar_shared.h"

namespace veskar {

// Joins the settings screen to the tunnel controller, the login item and its child models. Tunnel
// values are read straight from the controller, and changes to the three observed ones return as
// one tunnelChanged signal. Turning on the kill switch can take two steps: setKillSwitch raises a
// question, and answerKillSwitch applies the reply. appear() brings the screen up to date when it
// is shown.
SettingsModel::SettingsModel(Sources sources, QObject* parent)
    : QObject(parent),
      tunnel_(sources.tunnel),
      loginItem_(sources.loginItem),
      notice_(new SystemExtensionNotice(sources.activator, this)),
      split_(new SplitTunnelSectionModel(sources.split, sources.program, this)),
      inspect_(std::move(sources.inspect)) {
  notice_->setShowsInstalled(true);
  auto changed = [this](const bool&) { Q_EMIT tunnelChanged(); };
  killSwitchToken_ = tunnel_.killSwitch.observe(changed);
  localNetworksToken_ = tunnel_.excludeLocalNetworks.observe(changed);
  autoReconnectToken_ = tunnel_.autoReconnectOff.observe(changed);
}

// The observers capture this model, so they must be removed before it goes; the controller
// therefore has to be alive at this point.
SettingsModel::~SettingsModel() {
  tunnel_.killSwitch.unobserve(killSwitchToken_);
  tunnel_.excludeLocalNetworks.unobserve(localNetworksToken_);
  tunnel_.autoReconnectOff.unobserve(autoReconnectToken_);
}

void SettingsModel::setSignedIn(bool signedIn) {
  if (signedIn_ == signedIn) return;
  signedIn_ = signedIn;
  Q_EMIT signedInChanged();
}

bool SettingsModel::killSwitch() const {
  return tunnel_.killSwitch.get();
}

bool SettingsModel::excludeLocalNetworks() const {
  return tunnel_.excludeLocalNetworks.get();
}

void SettingsModel::setExcludeLocalNetworks(bool on) {
  // Locked while the kill switch is off: the row shows the stored value only.
  if (!tunnel_.killSwitch.get()) {
    // Nothing has changed, but the signal makes a bound switch read the value again and undo the
    // user's flip.
    Q_EMIT tunnelChanged();
    return;
  }
  tunnel_.excludeLocalNetworks = on;
}

bool SettingsModel::autoReconnectOff() const {
  return tunnel_.autoReconnectOff.get();
}

void SettingsModel::appear() {
  // Drops a question left open from an earlier visit.
  setConfirmKillSwitch(false);
  refreshLoginItem();
  split_->appear();
  if (diagnostics_) diagnostics_->reload();
}

void SettingsModel::setKillSwitch(bool on) {
  if (settings_rules::killSwitchNeedsConfirmation(on, VESKARShared::killSwitchOffered(),
                                                  VESKARShared::killSwitchChosen())) {
    setConfirmKillSwitch(true);
    // The switch springs back to the unchanged value while the alert shows.
    Q_EMIT tunnelChanged();
    return;
  }
  tunnel_.killSwitch = on;
}

void SettingsModel::answerKillSwitch(bool turnOn) {
  // A reply with no question open, such as a second one, has no effect.
  if (!confirmKillSwitch_) return;
  // Recorded for either reply, and killSwitchNeedsConfirmation takes it into account the next
  // time.
  VESKARShared::setKillSwitchOffered(true);
  if (turnOn) {
    tunnel_.showsKillSwitchOffer = false;
    // Set on the controller directly; going through setKillSwitch would run the confirmation check
    // again.
    tunnel_.killSwitch = true;
  }
  setConfirmKillSwitch(false);
}

void SettingsModel::enableAutoReconnect() {
  // The model may be destroyed before the task runs, so the task holds a guarded pointer and
  // checks it first. After the await it touches nothing of the model.
  QPointer<SettingsModel> self(this);
  app::spawn([self](app::CancelToken) -> QCoro::Task<> {
    if (!self) co_return;
    TunnelController& tunnel = self->tunnel_;
    co_await tunnel.enableAutoReconnect();
  });
}

bool SettingsModel::launchAtLogin() const {
  return loginItem_.isEnabled();
}

QString SettingsModel::loginItemError() const {
  return loginItem_.lastError() ? loginItem_.lastError()->shown() : QString();
}

void SettingsModel::setLaunchAtLogin(bool on) {
  loginItem_.setEnabled(on);
  // Sent after failures too, so the switch returns to the status read back and the error text
  // appears.
  Q_EMIT loginItemChanged();
}

void SettingsModel::refreshLoginItem() {
  loginItem_.refresh();
  Q_EMIT loginItemChanged();
}

void SettingsModel::openPrivacyPolicy() {
  QDesktopServices::openUrl(privacyPolicyURL());
}

void SettingsModel::openTermsOfUse() {
  QDesktopServices::openUrl(termsOfUseURL());
}

QString SettingsModel::versionText() const {
  return QString::fromStdString(settings_rules::versionText(
      info::string_value("CFBundleShortVersionString"), info::string_value("CFBundleVersion")));
}

QObject* SettingsModel::systemExtension() const {
  return notice_;
}

QObject* SettingsModel::splitTunnel() const {
  return split_;
}

bool SettingsModel::diagnosticsAvailable() const {
  return diagnostics::isAvailable();
}

QObject* SettingsModel::diagnostics() {
  // Created at the first request and owned by this model; later calls return the same object.
  // Where diagnostics aren't available the result is null, and appear() has nothing to reload.
  if (!diagnostics_ && diagnostics::isAvailable()) {
    diagnostics_ = new DiagnosticsModel(inspect_, this);
  }
  return diagnostics_;
}

void SettingsModel::setConfirmKillSwitch(bool on) {
  // The signal goes out on a real change only, so appear() can clear the flag each time without
  // noise.
  if (confirmKillSwitch_ == on) return;
  confirmKillSwitch_ = on;
  Q_EMIT confirmKillSwitchChanged();
}

}  // namespace veskar
