// The tray menu's model.
#include "app/locations_ui/menu_bar_content_model.h"

#include <QPointer>

#include "app/home/location_rules.h"
#include "app/home/phase_presentation.h"
#include "app/home/relay_info.h"
#include "app/runtime/task.h"
#include "app/ui/l10n.h"

namespace veskar {

namespace {

using Phase = TunnelSnapshot::Phase;

// Subscribes `then` to a published value and returns the matching unsubscribe call. The value is
// held by reference, so it must still exist when that call is made.
template <class T>
std::function<void()> watch(app::Published<T>& value, std::function<void()> then) {
  auto token = value.observe([then](const T&) { then(); });
  return [&value, token] { value.unobserve(token); };
}

// Gives the source text for a phase; title() does the lookup. The switch has no default, so a
// compiler can warn about a new phase, and the last return covers a value outside the enumerators.
QString phaseTitle(Phase phase) {
  switch (phase) {
    case Phase::idle:
      return QStringLiteral("Not Protected");
    case Phase::racing:
      return QStringLiteral("Connecting");
    case Phase::connected:
      return QStringLiteral("Protected");
    case Phase::reasserting:
      return QStringLiteral("Reconnecting");
    case Phase::blocking:
      return QStringLiteral("Traffic Paused");
    case Phase::failed:
      return QStringLiteral("Connection Failed");
  }
  return QStringLiteral("Not Protected");
}

}  // namespace

MenuBarContentModel::MenuBarContentModel(TunnelController& tunnel, SplitTunnelController& split,
                                         QObject* parent)
    : QObject(parent), tunnel_(tunnel), split_(split) {
  // One signal serves all the properties, and the getters read the controllers afresh. A getter
  // that reads another published value needs its own watch below, or the menu keeps showing the
  // old one.
  auto redraw = [this] { Q_EMIT changed(); };
  unobserve_.push_back(watch(tunnel_.snapshot, redraw));
  // Feeds locations(), which is not a property, so the menu has to ask for it again on changed().
  unobserve_.push_back(watch(tunnel_.relays, redraw));
  unobserve_.push_back(watch(tunnel_.relayId, redraw));
  unobserve_.push_back(watch(tunnel_.lastError, redraw));
  unobserve_.push_back(watch(tunnel_.disconnecting, redraw));
  unobserve_.push_back(watch(split_.status, redraw));
}

// The callbacks hold `this`, so they are removed before the object goes. Both controllers must
// outlive the model for that.
MenuBarContentModel::~MenuBarContentModel() {
  for (auto& stop : unobserve_) stop();
}

QString MenuBarContentModel::title() const {
  return ui::tr_text(phaseTitle(tunnel_.snapshot.get().phase));
}

// Connected shows the transport in use; in the other phases it is the city of the chosen relay.
QString MenuBarContentModel::caption() const {
  const TunnelSnapshot& snapshot = tunnel_.snapshot.get();
  if (snapshot.phase == Phase::connected)
    return ui::tr_text(phase_presentation::transportName(snapshot.transport));
  return RelayInfo(relayId()).city;
}

bool MenuBarContentModel::on() const {
  return tunnel_.snapshot.get().isOn();
}

bool MenuBarContentModel::toggleEnabled() const {
  return !tunnel_.disconnecting.get();
}

QString MenuBarContentModel::toggleLabel() const {
  return ui::tr_text(on() ? QStringLiteral("Disconnect") : QStringLiteral("Connect"));
}

// Empty for the remaining statuses, the same ones for which splitSymbol() is empty, so line and
// symbol appear together.
QString MenuBarContentModel::splitLine() const {
  switch (split_.status.get()) {
    case SplitTunnelController::Status::active:
      return ui::tr_direct(QStringLiteral("Split tunneling is on"));
    case SplitTunnelController::Status::blockedByKillSwitch:
      return ui::tr_direct(QStringLiteral("Split tunneling is paused while Kill Switch is on"));
    default:
      return {};
  }
}

QString MenuBarContentModel::splitSymbol() const {
  switch (split_.status.get()) {
    case SplitTunnelController::Status::active:
      return QStringLiteral("arrow.triangle.branch");
    case SplitTunnelController::Status::blockedByKillSwitch:
      return QStringLiteral("pause.circle");
    default:
      return {};
  }
}

// While the tunnel is on, a choice in the location menu waits for the next connect, which is when
// the note matters.
bool MenuBarContentModel::showsNote() const {
  return on();
}

QString MenuBarContentModel::errorText() const {
  const auto& error = tunnel_.lastError.get();
  return error ? ui::tr_text(QString::fromStdString(*error)) : QString();
}

QString MenuBarContentModel::relayId() const {
  return QString::fromStdString(tunnel_.relayId.get());
}

std::vector<MenuBarContentModel::LocationEntry> MenuBarContentModel::locations() const {
  std::vector<LocationEntry> out;
  for (const std::string& id : tunnel_.relays.get()) {
    const RelayInfo relay(QString::fromStdString(id));
    out.push_back({relay.id, ui::tr_text(QStringLiteral("%@ %@, %@"),
                                         {relay.flag(), relay.city,
                                          location_order::countryDisplayName(relay.countryCode)})});
  }
  return out;
}

void MenuBarContentModel::setOn(bool wanted) {
  // toggle() flips the state instead of setting it, so a request that already matches must stop
  // here or it would do the opposite. A disconnect under way also ignores the switch, in line with
  // toggleEnabled().
  if (wanted == on() || tunnel_.disconnecting.get()) return;
  // The task holds a guarded pointer and not this model. If the controller is destroyed before the
  // task reads it, the pointer is null and nothing is toggled.
  QPointer<TunnelController> weak(&tunnel_);
  app::spawn([weak](app::CancelToken) -> QCoro::Task<> {
    if (TunnelController* tunnel = weak.data()) co_await tunnel->toggle();
  });
}

// The id is stored as given, without a check against the directory.
void MenuBarContentModel::chooseLocation(const QString& relayId) {
  // Stored for the next connect; a running tunnel keeps its relay.
  tunnel_.relayId = relayId.toStdString();
}

}  // namespace veskar
