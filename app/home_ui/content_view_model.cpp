// The home window's derived values and handlers over the controllers.
#include "app/home_ui/content_view_model.h"

#include <QLocale>
#include <QPointer>
#include <algorithm>
#include <cstdio>
#include <set>
#include <span>

#include "app/account/account_store.h"
#include "app/home/failure_presentation.h"
#include "app/home/home_rules.h"
#include "app/home/location_card_rules.h"
#include "app/home/location_rules.h"
#include "app/home/phase_presentation.h"
#include "app/home/status_hero_rules.h"
#include "app/home/view_style_rules.h"
#include "app/runtime/task.h"
#include "app/secrets/secret_store.h"
#include "app/texts/app_texts.h"
#include "app/tunnel/tunnel_controller.h"
#include "app/ui/l10n.h"
#include "app/usage/session_usage_model.h"

namespace veskar {

using Phase = TunnelSnapshot::Phase;

namespace {

// An empty source stands for "no text", as in the subtitle of a connected tunnel, and is returned
// without a lookup. Otherwise the source is translated and its arguments are inserted.
QString localized(const home_rules::Text& text) {
  if (text.source.isEmpty()) return {};
  return ui::tr_text(text.source, text.args);
}

}  // namespace

// Observer tokens of the published values the window follows, removed with the model.
struct ContentViewModel::Observers {
  // One closure for each followed value, so values of different types can share a list.
  std::vector<std::function<void()>> removers;
  ~Observers() {
    for (auto& remove : removers) remove();
  }
  // Attaches a handler and records how to detach it. The recorded closure refers to the value
  // itself, so a followed value must still exist when the Observers are destroyed.
  template <class T, class F>
  void follow(app::Published<T>& value, F handler) {
    const auto token = value.observe(std::move(handler));
    removers.push_back([&value, token] { value.unobserve(token); });
  }
};

ContentViewModel::ContentViewModel(TunnelController& tunnel, AccountStore& account,
                                   SecretStore& secrets, app::AppClock& clock,
                                   Defaults locationDefaults, QObject* parent)
    : QObject(parent),
      tunnel_(tunnel),
      account_(account),
      secrets_(secrets),
      clock_(clock),
      locations_(std::move(locationDefaults)),
      probe_(clock),
      actions_(tunnel, locations_, probe_),
      usage_(std::make_unique<SessionUsageModel>(tunnel, clock)),
      observers_(std::make_unique<Observers>()),
      systemMajor_(view_style::baselineSystem) {
  // Generic in its parameter so that one handler fits published values of every type followed
  // here; it ignores the argument.
  auto changedAny = [this](const auto&) { Q_EMIT changed(); };
  // New measurements go to followFastest before changed is emitted, so that a view reading back on
  // the signal does so after that step.
  observers_->follow(probe_.metrics, [this](const auto&) {
    followFastest();
    Q_EMIT changed();
  });
  // The handler receives the previous snapshot and reads the current one from the controller.
  // phaseChanged runs only when the phase differs; a snapshot with just a new detail or time still
  // emits changed, because texts depend on those too.
  observers_->follow(tunnel_.snapshot, [this](const TunnelSnapshot& previous) {
    const Phase now = tunnel_.snapshot.get().phase;
    if (now != previous.phase) actions_.phaseChanged(now);
    Q_EMIT changed();
  });
  // Preferences are pruned against the new list before the views are told to read again.
  observers_->follow(tunnel_.relays, [this](const auto&) {
    prune();
    Q_EMIT changed();
  });
  observers_->follow(tunnel_.relayId, changedAny);
  observers_->follow(tunnel_.lastError, changedAny);
  observers_->follow(tunnel_.disconnecting, changedAny);
  observers_->follow(tunnel_.showsKillSwitchOffer, changedAny);
  observers_->follow(tunnel_.showsUpdateNotice, changedAny);
  observers_->follow(tunnel_.needsVPNPermission, changedAny);
  observers_->follow(locations_.automatic, changedAny);
  // The class has its own connect(), which hides the inherited one, so these calls must be
  // qualified.
  QObject::connect(&account_, &AccountStore::phaseChanged, this, &ContentViewModel::changed);
  QObject::connect(&account_, &AccountStore::infoChanged, this, &ContentViewModel::changed);
  QObject::connect(ui::L10n::instance(), &ui::L10n::languageChanged, this,
                   &ContentViewModel::changed);
  // The window appears: forget preferences of relays that are gone.
  prune();
}

// Defined here because Observers is complete only in this file, and destroying its unique_ptr
// needs the complete type.
ContentViewModel::~ContentViewModel() = default;

void ContentViewModel::prune() {
  const auto& relays = tunnel_.relays.get();
  // An empty list is taken as nothing to compare with. Without this return, keep would be empty
  // and every favourite and recent would be forgotten.
  if (relays.empty()) return;
  std::set<QString> keep;
  for (const std::string& id : relays) keep.insert(QString::fromStdString(id));
  locations_.prune(keep);
}

// Sheets.

void ContentViewModel::setShowLocations(bool on) {
  // The signal is emitted only on a real change, so a view that writes the same value back does
  // not start another round of updates. The other sheet setters follow the same rule.
  if (showLocations_ == on) return;
  showLocations_ = on;
  Q_EMIT sheetsChanged();
}

void ContentViewModel::setShowSettings(bool on) {
  if (showSettings_ == on) return;
  showSettings_ = on;
  Q_EMIT sheetsChanged();
}

void ContentViewModel::setShowAccount(bool on) {
  if (showAccount_ == on) return;
  showAccount_ = on;
  Q_EMIT sheetsChanged();
}

bool ContentViewModel::needsVPNPermission() const {
  return tunnel_.needsVPNPermission.get();
}

// Derived values.

namespace {

// What several getters need together: the snapshot, the relay it leads to and that relay's display
// name. The snapshot is held by value, so a Derived stays consistent even if the controller
// publishes a new one.
struct Derived {
  TunnelSnapshot shown;
  RelayInfo relay;
  QString name;
};

// Recomputed on each call and never cached, so there is nothing to invalidate when the tunnel
// changes.
Derived derive(const TunnelController& tunnel) {
  Derived d{tunnel.snapshot.get(),
            home_rules::currentRelay(tunnel.snapshot.get(), tunnel.relayId.get()),
            {}};
  // Filled in second because the name is worked out from the relay chosen just above.
  d.name = home_rules::currentLocationName(d.relay, tunnel.relays.get(), QLocale());
  return d;
}

}  // namespace

QString ContentViewModel::phase() const {
  const auto raw = TunnelSnapshot::rawValue(tunnel_.snapshot.get().phase);
  // The raw value is passed with its length, so the conversion does not depend on a terminating
  // zero.
  return QString::fromLatin1(raw.data(), static_cast<qsizetype>(raw.size()));
}

bool ContentViewModel::tunnelOn() const {
  return tunnel_.snapshot.get().isOn();
}

QString ContentViewModel::heroTitle() const {
  return ui::tr_text(status_hero::title(tunnel_.snapshot.get().phase));
}

QString ContentViewModel::heroSubtitle() const {
  const Derived d = derive(tunnel_);
  // The city fills the placeholder of the connecting text; the texts of other phases take no
  // argument.
  return localized(status_hero::subtitle(d.shown, d.relay.city));
}

QString ContentViewModel::heroAccessibleName() const {
  // heroTitle() is already translated when it is inserted. status_hero::accessibilityLabel carries
  // the untranslated title, which would leave an English word inside a translated sentence.
  return ui::tr_text(QStringLiteral("Status: %@"), {heroTitle()});
}

QString ContentViewModel::heroSymbol() const {
  return phase_presentation::look(tunnel_.snapshot.get().phase).symbol;
}

QString ContentViewModel::heroColor() const {
  return view_style::colourName(
      phase_presentation::look(tunnel_.snapshot.get().phase).symbolColour);
}

bool ContentViewModel::heroPulse() const {
  // The result already accounts for reduced motion and the system level, so a view can follow it
  // without further checks.
  return phase_presentation::symbolEffect(tunnel_.snapshot.get().phase, reduceMotion_, systemMajor_)
      .pulse;
}

bool ContentViewModel::heroBreathe() const {
  return phase_presentation::symbolEffect(tunnel_.snapshot.get().phase, reduceMotion_, systemMajor_)
      .breathe;
}

bool ContentViewModel::heroNumericTransition() const {
  // Reduced motion is passed as "not wanted", which turns the transition off at any system level.
  return view_style::numericTransition(!reduceMotion_, systemMajor_);
}

QDateTime ContentViewModel::connectedSince() const {
  const double seconds =
      tunnel_.snapshot.get().updatedAt.secondsSince2001() + kSecondsFrom1970To2001;
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(seconds * 1000), Qt::UTC);
}

QString ContentViewModel::transportName() const {
  const TunnelSnapshot& shown = tunnel_.snapshot.get();
  // Checked here because the naming function answers "WireGuard" for an absent transport, which
  // would name a transport that the snapshot does not report.
  if (!shown.transport) return {};
  return ui::tr_text(phase_presentation::transportName(shown.transport));
}

// Formats the time since the snapshot's updatedAt as hours, minutes and seconds. For 3725 seconds,
// 3725 / 3600 = 1, 3725 / 60 % 60 = 2 and 3725 % 60 = 5, which gives "1:02:05" in English digits.
// Hours are not wrapped into days, so 90000 seconds gives "25:00:00".
QString ContentViewModel::elapsedText() const {
  const double since = tunnel_.snapshot.get().updatedAt.secondsSince2001();
  const double now = clock_.now().secondsSince2001();
  // A clock set back behind updatedAt would give a negative span; it is shown as zero. The
  // fraction of a second is dropped.
  const auto total = static_cast<long long>(std::max(0.0, now - since));
  // In the digits of the application's language.
  const QLocale& locale = i18n::AppTexts::instance().locale();
  // Pads with the locale's own zero, so that Arabic digits, for instance, are not mixed with a
  // Latin "0".
  const auto twoDigits = [&locale](long long n) {
    return locale.toString(n).rightJustified(2, locale.zeroDigit().front());
  };
  return locale.toString(total / 3600) + u':' + twoDigits(total / 60 % 60) + u':' +
         twoDigits(total % 60);
}

QString ContentViewModel::backdropTint() const {
  return view_style::colourName(view_style::backdropTint(tunnel_.snapshot.get().phase));
}

bool ContentViewModel::backdropMesh() const {
  return view_style::backdropMesh(systemMajor_);
}

bool ContentViewModel::backdropAnimated() const {
  return view_style::backdropAnimated(tunnel_.snapshot.get().phase, reduceMotion_, systemMajor_);
}

// Failure card.

namespace {

// Collects everything the failure rules look at, so that the card's getters and runFailureAction
// decide from the same inputs. The last error comes from the controller, the phase, detail and
// time from the snapshot, and the dismissal from the actions.
failure_presentation::Inputs failureInputs(const TunnelController& tunnel,
                                           const HomeActions& actions) {
  const Derived d = derive(tunnel);
  failure_presentation::Inputs in;
  in.lastError = tunnel.lastError.get();
  in.phase = d.shown.phase;
  in.detail = d.shown.detail;
  in.updatedAt = d.shown.updatedAt;
  in.dismissedFailureAt = actions.dismissedFailureAt();
  in.locationName = d.name;
  return in;
}

}  // namespace

bool ContentViewModel::hasFailure() const {
  // The card is worked out afresh in each getter, not stored. The text getters return an empty
  // string when there is none.
  return failure_presentation::currentFailure(failureInputs(tunnel_, actions_)).has_value();
}

QString ContentViewModel::failureTitle() const {
  const auto card = failure_presentation::currentFailure(failureInputs(tunnel_, actions_));
  if (!card) return {};
  // A title without an argument is looked up on its own, since it has no placeholder to fill.
  if (card->titleArgument.isEmpty()) return ui::tr_text(card->titleSource);
  return ui::tr_text(card->titleSource, {card->titleArgument});
}

QString ContentViewModel::failureMessage() const {
  const auto card = failure_presentation::currentFailure(failureInputs(tunnel_, actions_));
  if (!card) return {};
  return ui::tr_text(card->message);
}

QString ContentViewModel::failureCode() const {
  const auto card = failure_presentation::currentFailure(failureInputs(tunnel_, actions_));
  // A card may come without a code, so both levels are checked before the code is read.
  if (!card || !card->code) return {};
  return *card->code;
}

QString ContentViewModel::failureActionTitle() const {
  // Unlike the card's texts, the action does not depend on hasFailure; it is derived from the
  // inputs even when no card is up.
  return ui::tr_text(
      failure_presentation::failureAction(failureInputs(tunnel_, actions_)).titleSource);
}

QString ContentViewModel::failureActionSymbol() const {
  return failure_presentation::failureAction(failureInputs(tunnel_, actions_)).symbol;
}

// Location card.

namespace {

// The result for a relay, or nothing while it has none. It is copied out, so it stays valid when
// the probe publishes a new map.
std::optional<RelayMetrics> metricsOf(const LatencyProbe& probe, const QString& id) {
  const auto& all = probe.metrics.get();
  const auto found = all.find(id);
  if (found == all.end()) return std::nullopt;
  return found->second;
}

}  // namespace

bool ContentViewModel::showsNoLocations() const {
  return home_rules::showsNoLocations(tunnel_.relays.get(), tunnel_.snapshot.get());
}

bool ContentViewModel::locationAutomatic() const {
  return locations_.automatic.get();
}

QString ContentViewModel::locationFlag() const {
  return derive(tunnel_).relay.flag();
}

// Title, subtitle and accessible name all come from location_card::texts with the same arguments.
// Keep the three calls alike, or the spoken text may describe a different state from the visible
// one.
QString ContentViewModel::locationTitle() const {
  const Derived d = derive(tunnel_);
  return localized(location_card::texts(d.relay, d.name, locations_.automatic.get(),
                                        metricsOf(probe_, d.relay.id))
                       .title);
}

QString ContentViewModel::locationSubtitle() const {
  const Derived d = derive(tunnel_);
  return localized(location_card::texts(d.relay, d.name, locations_.automatic.get(),
                                        metricsOf(probe_, d.relay.id))
                       .subtitle);
}

QString ContentViewModel::locationAccessibleName() const {
  const Derived d = derive(tunnel_);
  const auto texts = location_card::texts(d.relay, d.name, locations_.automatic.get(),
                                          metricsOf(probe_, d.relay.id));
  QStringList parts;
  // Each part is translated separately and then joined with commas into a single spoken name.
  for (const auto& text : texts.accessibility) parts << localized(text);
  return parts.join(QStringLiteral(", "));
}

bool ContentViewModel::locationMeasured() const {
  // Tells "not measured" apart from a measured value, which the 0 returned by latencyBars cannot
  // do on its own.
  return metricsOf(probe_, derive(tunnel_).relay.id).has_value();
}

QString ContentViewModel::latencyText() const {
  const auto metrics = metricsOf(probe_, derive(tunnel_).relay.id);
  if (!metrics) return {};
  return latency_badge::look(metrics->latencyMs).latencyText;
}

double ContentViewModel::latencyBars() const {
  const auto metrics = metricsOf(probe_, derive(tunnel_).relay.id);
  if (!metrics) return 0;
  return latency_badge::look(metrics->latencyMs).barsValue;
}

QString ContentViewModel::latencyTint() const {
  const auto metrics = metricsOf(probe_, derive(tunnel_).relay.id);
  if (!metrics) return {};
  // The tint is passed to the view as a name. Both an unmeasured relay and Tint::none give an
  // empty name.
  switch (latency_badge::look(metrics->latencyMs).tint) {
    case latency_badge::Tint::none:
      return {};
    case latency_badge::Tint::green:
      return QStringLiteral("green");
    case latency_badge::Tint::yellow:
      return QStringLiteral("yellow");
    case latency_badge::Tint::orange:
      return QStringLiteral("orange");
  }
  return {};
}

// Synced number.

QString ContentViewModel::syncedNumberText() const {
  const auto synced = account_.syncedNumber();
  if (!synced) return {};
  // Only the last four characters are shown, never the full number; a number ending in 1234 is
  // announced by those digits. right(4) returns the whole string if it is shorter.
  return ui::tr_text(QStringLiteral("A different account number, ending in %@, is saved in this "
                                    "computer\u2019s keyring. VESKAR keeps using the current one "
                                    "until you switch."),
                     {synced->right(4)});
}

// Primary button.

QString ContentViewModel::primaryTitle() const {
  return ui::tr_text(home_rules::primaryButtonTitle(tunnel_.snapshot.get().phase));
}

QString ContentViewModel::primarySymbol() const {
  return home_rules::primaryButton(tunnel_.snapshot.get().phase).symbol;
}

bool ContentViewModel::primaryProminent() const {
  return home_rules::primaryButton(tunnel_.snapshot.get().phase).prominent;
}

bool ContentViewModel::primaryBrandTint() const {
  return home_rules::primaryButton(tunnel_.snapshot.get().phase).brandTint;
}

bool ContentViewModel::primaryEnabled() const {
  // Whether the button is enabled depends on a disconnect in progress and on showsNoLocations(),
  // the same test that the location card uses.
  return home_rules::primaryButtonEnabled(tunnel_.disconnecting.get(), showsNoLocations());
}

QString ContentViewModel::primaryHint() const {
  // The hint takes the on state from the derived snapshot and the name from the same derivation,
  // so the two belong to one moment.
  const Derived d = derive(tunnel_);
  return localized(
      home_rules::primaryButtonHint(d.shown.isOn(), locations_.automatic.get(), d.name));
}

// Prompts.

bool ContentViewModel::showsKillSwitchOffer() const {
  return tunnel_.showsKillSwitchOffer.get();
}

bool ContentViewModel::showsUpdateNotice() const {
  return tunnel_.showsUpdateNotice.get();
}

QObject* ContentViewModel::usage() const {
  // A borrowed pointer: the model keeps ownership, and the usage model goes when this object does.
  return usage_.get();
}

void ContentViewModel::setSystemMajor(int major) {
  // The level feeds several getters, so a real change emits the common signal and an equal value
  // emits nothing.
  if (systemMajor_ == major) return;
  systemMajor_ = major;
  Q_EMIT changed();
}

void ContentViewModel::setReduceMotion(bool on) {
  if (reduceMotion_ == on) return;
  reduceMotion_ = on;
  Q_EMIT changed();
}

// Handlers.

void ContentViewModel::connect() {
  // changed is emitted by hand after the action, in addition to what the followed values emit, so
  // state kept inside the actions is read again too.
  actions_.connect();
  Q_EMIT changed();
}

void ContentViewModel::followFastest() {
  // Emits nothing itself; the metrics observer that calls it emits changed right afterwards.
  actions_.followFastest();
}

// An empty optional is passed through as it is; its meaning is left to the actions.
void ContentViewModel::selectLocation(const std::optional<QString>& relayId) {
  actions_.selectLocation(relayId);
  Q_EMIT changed();
}

void ContentViewModel::dismissFailure() {
  // The dismissal is kept in the actions and is not among the followed values, so the views learn
  // of it only through the signal below.
  actions_.dismissFailure();
  Q_EMIT changed();
}

void ContentViewModel::runFailureAction() {
  // Decided before the dismissal, because the dismissal time is itself one of the inputs.
  // Dismissing first could change the action that the user has just pressed.
  const auto action = failure_presentation::failureAction(failureInputs(tunnel_, actions_));
  dismissFailure();
  switch (action.kind) {
    case failure_presentation::FailureKind::pickLocation:
      // Opening a sheet that is already open does nothing, since the setter ignores an equal
      // value.
      setShowLocations(true);
      break;
    case failure_presentation::FailureKind::openAccount:
      setShowAccount(true);
      break;
    case failure_presentation::FailureKind::retry:
      connect();
      break;
  }
}

void ContentViewModel::switchToSyncedNumber() {
  // The task is not tied to this model, so it holds a guarded pointer instead of this. If the
  // store is gone when the body runs, the pointer reads null and nothing is done.
  QPointer<AccountStore> account(&account_);
  app::spawn([account](app::CancelToken) -> QCoro::Task<> {
    if (AccountStore* a = account.data()) co_await a->switchToSyncedNumber();
  });
}

void ContentViewModel::dismissSyncedNumber() {
  const auto synced = account_.syncedNumber();
  if (!synced) return;
  // Only the last four digits are written, not the whole number. The array needs a name because
  // the span below borrows its bytes until the write has returned.
  const QByteArray digits = synced->right(4).toUtf8();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(digits.data()),
                                            static_cast<std::size_t>(digits.size()));
  // A refused write leaves the card up: the store still offers the number.
  (void)secrets_.write(bytes, SecretItem::dismissedSyncedNumber);
  // Emitted on the store's behalf, since the write goes to the secrets and not through the store.
  // This model's changed is connected to the same signal, so the card is evaluated again.
  Q_EMIT account_.infoChanged();
}

void ContentViewModel::retryDirectory() {
  // Guarded in the same way as in switchToSyncedNumber: the store is looked up inside the task,
  // not captured as a plain pointer.
  QPointer<AccountStore> account(&account_);
  app::spawn([account](app::CancelToken) -> QCoro::Task<> {
    if (AccountStore* a = account.data()) co_await a->syncDirectory();
  });
}

void ContentViewModel::acceptKillSwitch() {
  actions_.acceptKillSwitch();
}

void ContentViewModel::declineKillSwitch() {
  actions_.declineKillSwitch();
}

void ContentViewModel::closeUpdateNotice() {
  // Assigning the published value is enough: the constructor follows it and emits changed.
  tunnel_.showsUpdateNotice = false;
}

}  // namespace veskar
