// Lab driver of veskar-tunneld for benchmarks and scripts: fills the daemon's keychain, and
// starts or stops the packet tunnel over the control socket as the application would.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lab/files.h"
#include "platform/keychain.h"
#include "platform/ne/client.h"
#include "shared/system_keychain_secrets.h"
#include "shared/veskar_shared.h"

namespace {

using namespace veskar;
using lab::read_file;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Drives a packet tunnel daemon from the command line, one command per run, with exit status 0 for
// success, 1 for a failed operation and 2 for bad usage. Storing secrets writes straight into a
// keychain folder and opens no socket; starting and stopping go through a client whose
// asynchronous requests a small helper turns into blocking ones. A start saves its profile first,
// because the session is named by the identifier that the save returns, and then takes the first
// connected status from either the event handler or polling.
constexpr const char* kUsage = R"(usage:
  veskar-lab-tunnelctl keychain --state-dir DIR --credential-file FILE [--wg-device-file FILE]
      stores the token credential (and the WireGuard device record, JSON) for the daemon
  veskar-lab-tunnelctl start --socket PATH --relays FILE --relay-id ID --issuer-keys FILE
      --api-url URL [--kill-switch]
      saves the tunnel profile, starts it and waits until it is connected; prints
      "connected_ms=N" (from the start request to the connected status)
  veskar-lab-tunnelctl stop --socket PATH
      stops every tunnel profile and waits until each is disconnected
)";

Bytes bytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Completions run on the client's thread; the tool waits for each in turn.
template <class T>
std::optional<T> call(const std::function<void(std::function<void(T)>)>& start) {
  // The completion shares ownership of the promise, so an answer that comes after the wait below
  // has given up still finds a live object to set.
  auto promise = std::make_shared<std::promise<T>>();
  start([promise](T v) { promise->set_value(std::move(v)); });
  auto future = promise->get_future();
  // An empty result means that no answer came within 30 s. Where T is itself an optional error,
  // the outer level tells whether there was an answer and the inner one whether it was an error.
  if (future.wait_for(30s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// The map is not const because operator[] inserts an empty string for an option that was not
// given; the emptiness tests rely on that.
int store_keychain(std::map<std::string, std::string>& args) {
  const auto credential = read_file(args["--credential-file"]);
  if (args["--state-dir"].empty() || !credential) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  keychain::FileKeychain keychain{fs::path(args["--state-dir"]) / "keychain"};
  // Cuts trailing spaces and newlines: in "abc \n" the last other character is at 2, so 3
  // characters stay. For a blank file the search gives npos, and npos + 1 wraps to 0, leaving an
  // empty string.
  std::string trimmed = credential->substr(0, credential->find_last_not_of(" \n") + 1);
  if (SystemKeychainSecrets::write(keychain, bytes(trimmed),
                                   SystemKeychainSecrets::tokenCredentialService) !=
      keychain::kSuccess) {
    std::fputs("tunnelctl: could not store the token credential\n", stderr);
    return 1;
  }
  // The device record is optional and is stored as read, without the trimming above. If this step
  // fails, the token credential written before it stays stored.
  if (!args["--wg-device-file"].empty()) {
    const auto device = read_file(args["--wg-device-file"]);
    if (!device || SystemKeychainSecrets::write(keychain, bytes(*device),
                                                SystemKeychainSecrets::wgDeviceService) !=
                       keychain::kSuccess) {
      std::fputs("tunnelctl: could not store the WireGuard device\n", stderr);
      return 1;
    }
  }
  return 0;
}

// Returns an empty list both when there are no profiles and when loading fails or times out;
// callers cannot tell these apart.
std::vector<ne::Profile> profiles(ne::Client& client) {
  auto loaded = call<Result<std::vector<ne::Profile>, ne::Error>>(
      [&](auto done) { client.loadProfiles(ne::ProfileKind::packetTunnel, done); });
  return loaded && loaded->ok() ? **loaded : std::vector<ne::Profile>{};
}

int start(std::map<std::string, std::string>& args) {
  const auto relays = read_file(args["--relays"]);
  const auto issuerKeys = read_file(args["--issuer-keys"]);
  if (!relays || !issuerKeys || args["--relay-id"].empty() || args["--api-url"].empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const bool killSwitch = args.contains("--kill-switch");
  const std::string relayId = args["--relay-id"];

  // Status events arrive on the client's thread; the first connected one of the profile counts.
  std::promise<Clock::time_point> connected;
  // These locals stand before the client so that they are destroyed after it, as the event handler
  // keeps references to them. The mutex guards identifier and seen, which the handler reads on the
  // client's thread.
  std::string identifier;
  std::mutex mutex;
  bool seen = false;
  ne::Client client([](std::function<void()> f) { f(); }, args["--socket"]);
  client.subscribe([&](const ne::Event& event) {
    std::lock_guard lock(mutex);
    // Until the save below has filled in identifier, events that name a profile fail this
    // comparison and are dropped. The seen flag keeps set_value to one call, since a second would
    // throw.
    if (event.kind != ne::Event::Kind::status || seen || event.profile != identifier) return;
    if (event.status.status != ne::Status::connected) return;
    seen = true;
    connected.set_value(Clock::now());
  });

  const auto existing = profiles(client);
  // Takes over the first loaded profile, with its identifier and the fields not set below, or
  // begins with a blank one.
  ne::Profile profile = existing.empty() ? ne::Profile{} : existing.front();
  profile.kind = ne::ProfileKind::packetTunnel;
  profile.localizedDescription = "VESKAR";
  profile.isEnabled = true;
  ne::TunnelProtocol protocol;
  protocol.providerBundleIdentifier = VESKARShared::tunnelBundleId();
  protocol.serverAddress = "lab";
  // The kill switch is passed in three places: here, in the provider configuration and in the
  // start options. The relay id is in the last two. Change them together so that they agree.
  protocol.includeAllNetworks = killSwitch;
  protocol.providerConfiguration = {{"relays", bytes(*relays)},
                                    {"issuerKeys", bytes(*issuerKeys)},
                                    {"apiBaseURL", args["--api-url"]},
                                    {"killSwitch", killSwitch},
                                    {"relayId", relayId}};
  profile.protocolConfiguration = protocol;
  auto saved =
      call<Result<ne::Profile, ne::Error>>([&](auto done) { client.saveProfile(profile, done); });
  if (!saved || !saved->ok()) {
    std::fprintf(stderr, "tunnelctl: saving the profile failed: %s\n",
                 saved ? (*saved).error().description.c_str() : "no answer");
    return 1;
  }
  {
    // The lock covers just the assignment. Held across the next call(), it could block the
    // client's thread in the event handler, and the completion being waited for arrives on that
    // same thread.
    std::lock_guard lock(mutex);
    identifier = (**saved).identifier;
  }

  // Taken before the request goes out, so the printed time includes the request's own round trip.
  const auto asked = Clock::now();
  auto started = call<std::optional<ne::Error>>([&](auto done) {
    client.startSession(identifier,
                        ValueDictionary{{"relayId", relayId},
                                        {"veskar.startedBy", std::string("app")},
                                        {"killSwitch", killSwitch}},
                        done);
  });
  if (!started || *started) {
    std::fprintf(stderr, "tunnelctl: the start was refused: %s\n",
                 started ? (**started).description.c_str() : "no answer");
    return 1;
  }
  auto future = connected.get_future();
  // A status request also catches a connected status that came before the subscription did.
  for (auto until = Clock::now() + 30s; Clock::now() < until;) {
    // This wait also paces the polling, and it ends the loop as soon as the handler or the
    // previous pass has set the promise.
    if (future.wait_for(100ms) == std::future_status::ready) break;
    auto status = call<Result<ne::SessionStatus, ne::Error>>(
        [&](auto done) { client.sessionStatus(identifier, done); });
    if (status && status->ok() && (**status).status == ne::Status::connected) {
      // The handler may have run during the status request, so seen is checked again under the
      // lock. A connection found here is stamped with the time of this check, which can be later
      // than the moment it came up.
      std::lock_guard lock(mutex);
      if (!seen) {
        seen = true;
        connected.set_value(Clock::now());
      }
    }
  }
  // Asks the promise and not the loop's outcome, so a connection noted in the last pass still
  // counts.
  if (future.wait_for(0s) != std::future_status::ready) {
    std::fputs("tunnelctl: not connected within 30 s\n", stderr);
    return 1;
  }
  // With the request at 10.0000 s and the connection at 10.2504 s this prints connected_ms=250.4.
  const auto ms = std::chrono::duration<double, std::milli>(future.get() - asked).count();
  std::printf("connected_ms=%.1f\n", ms);
  return 0;
}

int stop(std::map<std::string, std::string>& args) {
  ne::Client client([](std::function<void()> f) { f(); }, args["--socket"]);
  int failed = 0;
  for (const auto& profile : profiles(client)) {
    auto stopped = call<std::optional<ne::Error>>(
        [&](auto done) { client.stopSession(profile.identifier, done); });
    bool down = false;
    // An unanswered or refused stop skips the loop, leaving down false. Otherwise each profile has
    // its own 20 s, polled with 50 ms pauses.
    for (auto until = Clock::now() + 20s; stopped && !*stopped && Clock::now() < until;) {
      auto status = call<Result<ne::SessionStatus, ne::Error>>(
          [&](auto done) { client.sessionStatus(profile.identifier, done); });
      if (status && status->ok() && (**status).status == ne::Status::disconnected) {
        down = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    // A failure is counted and the remaining profiles are still stopped; one failure is enough for
    // exit status 1.
    if (!down) ++failed;
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = argv[1];
  std::map<std::string, std::string> args;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--kill-switch") {
      // The one option without a value; it has to be matched before the general case, which would
      // swallow the next argument.
      args[arg] = "1";
    } else if (i + 1 < argc && arg.rfind("--", 0) == 0) {
      // Option names are not checked here, so an unknown one is stored and ignored. A repeated
      // option keeps its last value.
      args[arg] = argv[++i];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (command == "keychain") return store_keychain(args);
  if (command == "start") return start(args);
  if (command == "stop") return stop(args);
  std::fputs(kUsage, stderr);
  return 2;
}
