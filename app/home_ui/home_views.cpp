// Screenshot views of the home window: a real model over an in-memory tunnel service and account
// store, put into each state worth looking at.
#include "app/home_ui/home_views.h"

#include <QTemporaryDir>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/account/account_store.h"
#include "app/home_ui/content_view_model.h"
#include "app/runtime/app_clock.h"
#include "app/secrets/memory_store.h"
#include "app/testing/fake_tunnel_service.h"
#include "app/tunnel/tunnel_controller.h"
#include "app/ui/view_registry.h"
#include "platform/container.h"
#include "platform/defaults.h"
#include "shared/veskar_shared.h"

namespace veskar {

namespace {

using Phase = TunnelSnapshot::Phase;

constexpr const char* kNumber = "1111222233334444";

// The controllers behind one rendered window, owned by the view's owner.
struct Sample : QObject {
  // Parenting to the owner hands the whole graph to Qt: deleting the owner frees the sample, so
  // makeView keeps no pointer to it.
  Sample(QObject* owner, Date now) : QObject(owner), clock(now) {}
  QTemporaryDir dir;
  app::ManualAppClock clock;
  MemoryStore keychain;
  // Members die in reverse order, so the tunnel goes before the service and clock it refers to,
  // and the directory outlasts the objects built over it.
  std::unique_ptr<testing::FakeTunnelService> service;
  std::unique_ptr<TunnelController> tunnel;
  std::unique_ptr<AccountStore> account;
  // Last, so that it goes first.
  std::unique_ptr<ContentViewModel> model;
};

void putText(SecretStore& store, SecretItem item, const char* text) {
  const std::string s(text);
  (void)store.write({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}, item);
}

using Setup = std::function<void(Sample&)>;

QVariantMap makeView(const ui::ViewContext& context, const Setup& setup) {
  // Milliseconds become seconds in floating point, so the fraction survives: 1500 ms gives 1.5 s
  // rather than 1.
  const Date now = Date::since1970(static_cast<double>(context.now.toMSecsSinceEpoch()) / 1000);
  auto& s = *new Sample(context.owner, now);
  const std::filesystem::path root = s.dir.path().toStdString();
  // The container root and the defaults directory are set through calls that name no sample, so
  // they have to point into this view's temporary directory before Defaults::standard() is used
  // below.
  container::set_root(root / "group");
  std::filesystem::create_directories(root / "standard");
  Defaults::set_standard_directory(root / "standard");
  container::create(VESKARShared::appGroup());
  // Stored before the account store and the model receive the keychain, so both start with a
  // number present.
  putText(s.keychain, SecretItem::accountNumber, kNumber);
  s.service = std::make_unique<testing::FakeTunnelService>(s.clock);
  s.tunnel = std::make_unique<TunnelController>(*s.service, s.clock);
  // The second argument is where the lab driver passes AccountStore::sharedSession(); here it is
  // null and the configuration is default-made.
  s.account =
      std::make_unique<AccountStore>(AccountConfig{}, nullptr, s.keychain, Defaults::standard());
  s.tunnel->relays = {"se-sto-1", "se-sto-2", "de-fra-1", "us-nyc-3"};
  s.tunnel->relayId = "se-sto-2";
  s.model = std::make_unique<ContentViewModel>(*s.tunnel, *s.account, s.keychain, s.clock,
                                               Defaults::standard());
  // Only the chosen relay gets a figure, 42 ms; the other three stay without an entry.
  s.model->probe().metrics = {{QStringLiteral("se-sto-2"), RelayMetrics{42}}};
  // Runs last, so a setup can replace any of the defaults above and can already reach the model.
  setup(s);
  // The map carries a bare pointer. The sample still owns the model, so it is valid for as long as
  // the context's owner lives.
  return {{QStringLiteral("model"), QVariant::fromValue(static_cast<QObject*>(s.model.get()))}};
}

// A snapshot of `phase` on the chosen relay, `ago` seconds old.
TunnelSnapshot snapshot(const Sample& s, Phase phase, double ago = 0) {
  TunnelSnapshot shot;
  shot.phase = phase;
  // The relay is read at the time of the call, so a setup that changes relayId has to do so before
  // taking a snapshot.
  shot.relayId = s.tunnel->relayId.get();
  // Counted back from the sample's clock, so 754 places the update 12 min 34 s before the view's
  // now.
  shot.updatedAt = s.clock.now() - ago;
  return shot;
}

struct Case {
  const char* name;
  Setup setup;
};

}  // namespace

void register_home_views(ui::ViewRegistry& registry) {
  const Case cases[] = {
      {"home.idle", [](Sample&) {}},
      {"home.racing", [](Sample& s) { s.tunnel->snapshot = snapshot(s, Phase::racing); }},
      {"home.stalled",
       [](Sample& s) {
         // The phase is the same as in home.racing; the age of 16 s and the detail set this view
         // apart.
         auto shot = snapshot(s, Phase::racing, 16);
         shot.detail = "connect_stalled";
         s.tunnel->snapshot = shot;
       }},
      {"home.connected",
       [](Sample& s) {
         auto shot = snapshot(s, Phase::connected, 754);
         shot.transport = "masqueH3";
         s.tunnel->snapshot = shot;
         s.tunnel->showsKillSwitchOffer = false;  // its own view
       }},
      {"home.blocking", [](Sample& s) { s.tunnel->snapshot = snapshot(s, Phase::blocking); }},
      {"home.failed",
       [](Sample& s) {
         s.model->locations().select(QStringLiteral("se-sto-2"));
         auto shot = snapshot(s, Phase::failed);
         shot.detail = "network_settings_timeout";
         s.tunnel->snapshot = shot;
       }},
      {"home.last-error",
       [](Sample& s) {
         s.tunnel->lastError = "No servers are available right now. Try again in a moment.";
       }},
      {"home.no-locations",
       [](Sample& s) {
         // The relays and the latency map are both emptied, since makeView has already filled
         // them.
         s.tunnel->relays = std::vector<std::string>{};
         s.model->probe().metrics = std::map<QString, RelayMetrics>{};
       }},
      {"home.synced-number",
       [](Sample& s) {
         putText(s.keychain, SecretItem::accountNumber, "5555666677778888");
         // The new number went straight into the keychain, past the account store, so the signal
         // has to be raised by hand.
         Q_EMIT s.account->infoChanged();
       }},
      {"home.kill-switch-offer", [](Sample& s) { s.tunnel->showsKillSwitchOffer = true; }},
      {"home.update-notice", [](Sample& s) { s.tunnel->showsUpdateNotice = true; }},
      {"home.markup",
       [](Sample& s) {
         // Tags fill the first two parts of an id shaped like se-sto-2, so a label that interprets
         // markup would show styled letters instead of the tags themselves.
         s.tunnel->relays = {"<b>x</b>-<i>y</i>-1"};
         s.tunnel->relayId = "<b>x</b>-<i>y</i>-1";
         s.model->locations().select(QStringLiteral("<b>x</b>-<i>y</i>-1"));
         s.tunnel->lastError = "<b>x</b> <a href=\"https://127.0.0.1/\">reason</a>";
       }},
  };
  for (const Case& c : cases) {
    // Copied because the factory runs after this function has returned, when the local case array
    // is gone. Each run of it builds a new sample.
    Setup setup = c.setup;
    registry.add(QString::fromLatin1(c.name),
                 {QStringLiteral("Veskar.Home"),
                  QStringLiteral("ContentView"),
                  {440, 700},
                  [setup](const ui::ViewContext& context) { return makeView(context, setup); }});
  }
}

}  // namespace veskar
