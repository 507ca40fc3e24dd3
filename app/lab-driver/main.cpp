// veskar-lab-driver: the application's own account store and tunnel controller driven from a
// shell, for the lab demo (never installed). Each command is one step a user takes in the window.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "app/account/account_config.h"
#include "app/account/account_number.h"
#include "app/account/account_store.h"
#include "app/home/relay_info.h"
#include "app/runtime/app_clock.h"
#include "app/runtime/app_defaults.h"
#include "app/runtime/task.h"
#include "app/secrets/keychain_store.h"
#include "app/secrets/secret_service_keychain.h"
#include "app/secrets/tunnel_secrets_watch.h"
#include "app/tunnel/daemon_tunnel_service.h"
#include "app/tunnel/tunnel_controller.h"
#include "shared/veskar_shared.h"

namespace {

using namespace veskar;

// Exit status 1 covers a step that failed or a missing configuration; 2 means the arguments were
// not understood and nothing was started.
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// Longest wait for the tunnel to connect or to come down.
constexpr double kConnectLimit = 45;
// Seconds between two looks at the snapshot, so the limit of 45 s allows about 225 rounds.
constexpr double kPoll = 0.2;
constexpr const char* kTunnelDevice = "veskar0";

constexpr const char* kUsageText =
    R"(usage: veskar-lab-driver COMMAND
  sign-up                          create an account, register this device, fetch the directory
  connect [--location ID] [--kill-switch on|off]
                                   connect to a location (default: the first) and wait
  usage                            the running session's traffic counters
  disconnect                       disconnect and wait until the tunnel is down
The account service comes from the application's configuration file; the secrets live in the
desktop's Secret Service.
)";

// An empty option means it was not given: connect() then takes the first relay and leaves the kill
// switch setting as it is.
struct Command {
  std::string name;
  std::optional<std::string> location;
  std::optional<bool> killSwitch;
};

// Accepts a command followed by option and value pairs. Anything else gives no command, and main()
// answers with the usage text.
std::optional<Command> parse(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Command command{argv[1], {}, {}};
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option without a value, as in "connect --location", is refused here, which also keeps the
    // read below inside argv.
    if (i + 1 >= argc) return std::nullopt;
    // This step consumes the value and the loop's own step moves on to the next option.
    const std::string value = argv[++i];
    if (arg == "--location" && command.name == "connect") {
      command.location = value;
    } else if (arg == "--kill-switch" && command.name == "connect" &&
               (value == "on" || value == "off")) {
      command.killSwitch = value == "on";
    } else {
      // Also reached by a valid option on the wrong command, such as "usage --location se-sto-1",
      // and by a kill switch value other than on or off.
      return std::nullopt;
    }
  }
  // run() depends on this check: it treats whatever is not one of its first three names as
  // disconnect.
  for (const char* known : {"sign-up", "connect", "usage", "disconnect"}) {
    if (command.name == known) return command;
  }
  return std::nullopt;
}

void line(const char* label, const std::string& text) {
  // Labels are padded to 12 columns so the values line up; printDirectory() passes an empty label
  // to indent its rows.
  std::printf("%-12s %s\n", label, text.c_str());
  // Flushed per line so that each step shows when it happens, even when the output goes to a pipe
  // and would otherwise be held back during the waits.
  std::fflush(stdout);
}

std::string text(const QString& s) {
  return s.toStdString();
}

// The number as the window shows it once, with its middle hidden here: it is the account's only
// credential and the demo's output may be kept.
std::string maskedNumber(const QString& number) {
  const QString grouped = groupAccountNumber(number);
  QString masked = grouped;
  // Five characters stay at each end and spaces are kept. A number grouped in fours, "1111 2222
  // 3333 4444", has 19 characters, so positions 5 to 13 are covered and 1111 and 4444 stay
  // readable.
  for (qsizetype i = 5; i < masked.size() - 5; ++i) {
    if (masked[i] != ' ') masked[i] = QChar(0x2022);
  }
  return text(masked);
}

std::optional<std::string> text(const std::optional<UserText>& s) {
  if (!s) return std::nullopt;
  return text(s->shown());
}

std::string place(const std::string& relayId) {
  // City and country code are derived from the id alone, so this works without the directory.
  const RelayInfo info(QString::fromStdString(relayId));
  return text(info.city) + ", " + text(info.countryCode);
}

std::string amount(std::uint64_t bytes) {
  char buffer[32];
  // Units are decimal: 1500 bytes print as "1.5 kB" and 1000000 as "1.0 MB". There is no larger
  // unit, and even the largest 64-bit count fits the buffer.
  if (bytes < 1000000) {
    std::snprintf(buffer, sizeof buffer, "%.1f kB", static_cast<double>(bytes) / 1e3);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(bytes) / 1e6);
  }
  return buffer;
}

// A transport as a person reads it, from the directory's or the core's name.
std::string transportName(const std::string& name) {
  if (name == "masque_h3" || name == "masqueH3") return "MASQUE over HTTP/3";
  if (name == "masque_h2" || name == "masqueH2") return "MASQUE over HTTP/2";
  if (name == "wg" || name == "wireGuard") return "WireGuard";
  // An unknown name is shown as it came, including the "?" that callers pass when there is none.
  return name;
}

// The tunnel device's addresses as this process sees them.
std::string tunnelAddresses() {
  // Looked up afresh on each call, since the device can come and go. A missing device yields an
  // invalid interface with no entries, which ends as "(none)".
  const QNetworkInterface device = QNetworkInterface::interfaceFromName(kTunnelDevice);
  std::string out;
  for (const QNetworkAddressEntry& entry : device.addressEntries()) {
    // Link-local addresses are not counted, so one left on the device does not make disconnect()
    // report remaining addresses.
    if (entry.ip().isLinkLocal()) continue;
    if (!out.empty()) out += "  ";
    out += text(entry.ip().toString()) + "/" + std::to_string(entry.prefixLength());
  }
  // disconnect() compares against this exact text, so the two must change together.
  return out.empty() ? "(none)" : out;
}

// The application's object graph, as far as the account and the tunnel go.
class Driver {
 public:
  // Connects the parts: secrets go to the tunnel and the account, and what the account learns
  // reaches the tunnel through the two callbacks. These capture this, so the driver must stay in
  // place.
  Driver()
      : keychain_(std::make_shared<KeychainStore>(std::make_shared<SecretServiceKeychain>())),
        secrets_(TunnelSecretsWatch::create(keychain_)),
        tunnel_(service_, clock_),
        account_(AccountConfig::shared(), AccountStore::sharedSession(), *secrets_,
                 app::AppDefaults::standard()) {
    tunnel_.secrets = secrets_;
    if (const auto& url = AccountConfig::shared().baseURL) {
      tunnel_.apiBaseURL = text(url->toString());
    }
    account_.onRelays = [this](const QByteArray& json) {
      // Kept as well as forwarded, because the sign-up listing and endpointCount() read endpoint
      // details from the raw JSON.
      relaysJSON_ = json;
      tunnel_.relaysChanged(Bytes(json.begin(), json.end()));
    };
    account_.onIssuerKeys = [this](const QByteArray& json) {
      tunnel_.issuerKeysChanged(Bytes(json.begin(), json.end()));
    };
    // Started last, once the secrets it delivers and the service address have been assigned.
    tunnel_.startSecretsDelivery();
  }

  // The command is taken by value so that it lives in the coroutine's frame across suspensions.
  // The profile is loaded first for all commands, because each run is a new process.
  QCoro::Task<int> run(Command command) {
    co_await tunnel_.loadProfile();
    if (command.name == "sign-up") co_return co_await signUp();
    if (command.name == "connect") co_return co_await connect(command);
    if (command.name == "usage") co_return co_await usage();
    co_return co_await disconnect();
  }

 private:
  // Prints each result as soon as it is confirmed and stops at the first missing one, so a failed
  // sign-up may already have created the account.
  QCoro::Task<int> signUp() {
    co_await account_.createAccount();
    // Being signed in is not enough: the new number is dereferenced below and has to be present.
    if (account_.phase() != AccountStore::Phase::signedIn || !account_.newAccountNumber()) {
      co_return fail("could not create an account", text(account_.lastError()));
    }
    line("account",
         maskedNumber(*account_.newAccountNumber()) + "  (created; kept in the keyring)");
    if (!account_.thisDeviceKey())
      co_return fail("this device was not registered", text(account_.lastError()));
    line("device", "registered, WireGuard key " + text(*account_.thisDeviceKey()));
    // This line is extra information: a record that is absent or does not decode is passed over
    // without failing the sign-up.
    if (auto record = secrets_->read(SecretItem::wgDevice)) {
      const auto bytes = record->reveal();
      const auto device = AccountStore::WgDeviceRecord::decode(QByteArray(
          reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
      if (device) {
        line("addresses",
             text((device->ipv4Addresses + device->ipv6Addresses).join("  ")) + "  (WireGuard)");
      }
    }
    // Filled by the onRelays callback, which must have fired by now; printDirectory() dereferences
    // it without a check of its own.
    if (!relaysJSON_) co_return fail("no verified directory arrived", text(account_.lastError()));
    co_return printDirectory();
  }

  // The endpoints the directory lists for a relay: the transports its connect races.
  std::size_t endpointCount(const std::string& relayId) const {
    if (!relaysJSON_) return 0;
    // With exceptions turned off, bad JSON gives a discarded value, which the array test below
    // turns into a count of 0.
    const auto relays = nlohmann::json::parse(relaysJSON_->toStdString(), nullptr, false);
    if (!relays.is_array()) return 0;
    for (const auto& relay : relays) {
      if (relay.value("relayId", "") == relayId) {
        return relay.value("endpoints", nlohmann::json::array()).size();
      }
    }
    return 0;
  }

  int printDirectory() {
    const auto relays = nlohmann::json::parse(relaysJSON_->toStdString(), nullptr, false);
    line("directory", "serial " + std::to_string(account_.storedDirectorySerial()) +
                          ", signature verified, " + std::to_string(relays.size()) + " locations");
    for (const auto& relay : relays) {
      std::string transports;
      for (const auto& endpoint : relay.value("endpoints", nlohmann::json::array())) {
        if (!transports.empty()) transports += ", ";
        transports += transportName(endpoint.value("transport", "?"));
      }
      const std::string id = relay.value("relayId", "");
      char row[200];
      // A row that would exceed the buffer is cut short, which can only happen with very long ids
      // or many transports.
      std::snprintf(row, sizeof row, "%-12s %-16s %s", id.c_str(), place(id).c_str(),
                    transports.c_str());
      line("", row);
    }
    return 0;
  }

  // Checks the account, refreshes the directory, settles kill switch and location, and only then
  // starts the tunnel and waits. Each stage has its own message, so the output tells where it
  // stopped.
  QCoro::Task<int> connect(Command command) {
    if (account_.phase() != AccountStore::Phase::signedIn) {
      co_return fail("not signed in (run sign-up first)", std::nullopt);
    }
    co_await account_.syncDirectory();
    // Also guards front() below, which is evaluated even when a location was given.
    if (tunnel_.relays.get().empty()) co_return fail("no locations", text(account_.lastError()));
    // Set before the tunnel starts so that it counts for this connection.
    if (command.killSwitch) tunnel_.killSwitch = *command.killSwitch;
    const std::string location = command.location.value_or(tunnel_.relays.get().front());
    co_await tunnel_.selectRelay(location);
    // The controller's own value tells whether the id was taken; if it differs from the request,
    // nothing is started.
    if (tunnel_.relayId.get() != location)
      co_return fail("no such location: " + location, std::nullopt);
    line("location", location + "  (" + place(location) + ")");
    line("kill switch", tunnel_.killSwitch.get() ? "on" : "off");

    co_await tunnel_.toggle();
    // An error raised while starting ends the command at once instead of after the full wait.
    if (tunnel_.lastError.get()) co_return fail("could not connect", tunnel_.lastError.get());
    const TunnelSnapshot::Phase wanted = TunnelSnapshot::Phase::connected;
    const bool connected = co_await waitFor(wanted);
    // One copy, so that phase, detail, relay and transport in the messages belong to the same
    // moment.
    const TunnelSnapshot shown = tunnel_.snapshot.get();
    if (!connected) {
      co_return fail("not connected after " + std::to_string(int(kConnectLimit)) + " s (phase " +
                         std::string(TunnelSnapshot::rawValue(shown.phase)) + ")",
                     shown.detail);
    }
    // Zero when no directory arrived in this run. The race is mentioned only from two endpoints
    // up: three give "(won a race of 3 transports)".
    const std::size_t raced = endpointCount(location);
    line("connected",
         shown.relayId.value_or("?") + " via " + transportName(shown.transport.value_or("?")) +
             (raced > 1 ? "  (won a race of " + std::to_string(raced) + " transports)" : ""));
    line("addresses", tunnelAddresses() + "  on " + kTunnelDevice);
    co_return 0;
  }

  QCoro::Task<int> usage() {
    auto counters = co_await tunnel_.sessionUsage();
    if (!counters) co_return fail("no running session answered", std::nullopt);
    line("sent",
         amount(counters->txBytes) + " in " + std::to_string(counters->txPackets) + " packets");
    line("received",
         amount(counters->rxBytes) + " in " + std::to_string(counters->rxPackets) + " packets");
    co_return 0;
  }

  // Waits for the idle phase with the same limit as connecting.
  QCoro::Task<int> disconnect() {
    co_await tunnel_.disconnect();
    const TunnelSnapshot::Phase wanted = TunnelSnapshot::Phase::idle;
    const bool down = co_await waitFor(wanted);
    if (!down) co_return fail("the tunnel did not come down", tunnel_.lastError.get());
    // The phase is the controller's view and the addresses are the system's, so this is a separate
    // check. It changes the text only; the status is 0 either way.
    const bool bare = tunnelAddresses() == "(none)";
    line("disconnected",
         bare ? std::string("the tunnel is down, ") + kTunnelDevice + " has no addresses"
              : std::string(kTunnelDevice) + " still has addresses");
    co_return 0;
  }

  // Waits (bounded) until the shown snapshot reaches `phase`.
  QCoro::Task<bool> waitFor(TunnelSnapshot::Phase phase) {
    // Only the sleeps are counted, so the real wait is somewhat longer if the calls themselves
    // take time.
    for (double waited = 0; waited < kConnectLimit; waited += kPoll) {
      tunnel_.refresh();
      tunnel_.requestSnapshot();
      if (tunnel_.snapshot.get().phase == phase) co_return true;
      co_await clock_.sleep(kPoll);
    }
    // One more look, for a snapshot that arrived during the last sleep.
    co_return tunnel_.snapshot.get().phase == phase;
  }

  // Returns the status so that a command can report and finish in one statement. Without a reason
  // the colon is left out too.
  static int fail(const std::string& what, const std::optional<std::string>& why) {
    std::fprintf(stderr, "veskar-lab-driver: %s%s%s\n", what.c_str(), why ? ": " : "",
                 why ? why->c_str() : "");
    return kFailed;
  }

  // The order matters: members are built from top to bottom, and the tunnel needs the clock and
  // service, the secrets the keychain, and the account the secrets.
  app::SystemAppClock clock_;
  DaemonTunnelService service_;
  std::shared_ptr<KeychainStore> keychain_;
  std::shared_ptr<TunnelSecretsWatch> secrets_;
  TunnelController tunnel_;
  AccountStore account_;
  // Empty until the account delivers a directory in this process.
  std::optional<QByteArray> relaysJSON_;
};

}  // namespace

int main(int argc, char** argv) {
  // Read before QCoreApplication is made, since that may remove Qt's own options from argv.
  const auto command = parse(argc, argv);
  if (!command) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  QCoreApplication app(argc, argv);
  // Has to precede the driver, whose constructor asks for the standard defaults.
  app::AppDefaults::configure();
  const AppConfigLoad loaded = loadAppConfig();
  // Either the machine's or the user's configuration is enough to go on.
  if (!loaded.machine && !loaded.user) {
    std::fprintf(stderr, "veskar-lab-driver: no configuration at %s\n", appConfigFile().c_str());
    return kFailed;
  }
  // Remains a failure unless the command finishes and sets it.
  int status = kFailed;
  Driver driver;
  // The command has to run inside the event loop: an exit() issued before exec() would have no
  // effect and the process would then wait forever. The captured references hold because main()
  // stays in exec() meanwhile.
  app::spawnLater([&](app::CancelToken) -> QCoro::Task<> {
    const Command run = *command;
    status = co_await driver.run(run);
    QCoreApplication::exit(status);
  });
  app.exec();
  return status;
}
