// veskar-tunneld: the tunnel service. Sets up the profile store, the session manager with the
// built-in providers and the real network layers, the control socket and the sleep watch, then
// parks until SIGTERM, when it stops every session and removes its socket.
#include <malloc.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/core_interface.h"
#include "extension/providers.h"
#include "extension/system_network.h"
#include "platform/container.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/info.h"
#include "platform/log.h"
#include "platform/ne/client.h"
#include "platform/ne/control_server.h"
#include "platform/ne/polkit_authoriser.h"
#include "platform/ne/profile_store.h"
#include "platform/ne/session_manager.h"
#include "platform/ne/sleep_monitor.h"
#include "platform/net/kill_switch_rules.h"
#include "platform/net/network_settings_applier.h"
#include "platform/net/path_monitor.h"
#include "platform/notify.h"
#include "platform/sysext/packaged_version.h"
#include "shared/veskar_shared.h"

namespace {

using namespace veskar;

constexpr const char* kDefaultStateDirectory = "/var/lib/veskar";
// Why sessions end when the service itself is stopped (by systemd, at shutdown or upgrade).
constexpr ne::StopReason kShutdownReason = ne::StopReason::providerDisabled;
// Longest the service waits at SIGTERM for providers to finish stopping.
constexpr auto kShutdownWait = std::chrono::seconds(20);

struct Flags {
  std::filesystem::path socket = ne::control_socket_path();
  std::filesystem::path stateDirectory = kDefaultStateDirectory;
  std::optional<std::filesystem::path> containerRoot;
  std::string group = container::kGroupName;
  std::filesystem::path resolverFile = net::kSystemResolverFile;
  bool cleanUp = false;
};

void usage() {
  std::fprintf(
      stderr,
      "usage: veskar-tunneld [--socket PATH] [--state-dir DIR] [--container-root DIR] "
      "[--group NAME] [--resolver-file PATH]\n"
      "       veskar-tunneld --clean-up [--resolver-file PATH]   (removes the kill switch,\n"
      "       the tunnel's routes and rules, its resolvers and split tunnelling's rules)\n");
}

std::optional<Flags> parse(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> value;
    if (arg == "--socket" && (value = next())) {
      flags.socket = *value;
    } else if (arg == "--state-dir" && (value = next())) {
      flags.stateDirectory = *value;
    } else if (arg == "--container-root" && (value = next())) {
      flags.containerRoot = *value;
    } else if (arg == "--group" && (value = next())) {
      flags.group = *value;
    } else if (arg == "--resolver-file" && (value = next())) {
      flags.resolverFile = *value;
    } else if (arg == "--clean-up") {
      flags.cleanUp = true;
    } else {
      return std::nullopt;
    }
  }
  return flags;
}

// Runs the service until SIGTERM or SIGINT; everything it made is gone when it returns.
int serve(const Flags& flags, const sigset_t& stop_signals, const log::Logger& log) {
  dispatch::SerialQueue queue("com.veskar.tunneld");
  ne::ProfileStore store(flags.stateDirectory / "profiles");
  if (!store.prepare()) {
    log.error("the profile directory " + store.directory().string() + " cannot be made");
    return 1;
  }
  // Root-owned information overrides (an extra trusted CA for a lab, say) beside the state.
  if (std::filesystem::exists(flags.stateDirectory / "info.json") &&
      !info::load_file(flags.stateDirectory / "info.json")) {
    log.warn("information overrides ignored: the file must be root's and not writable by others");
  }
  ne::ProviderRegistry providers;
  if (extension::register_providers(providers, flags.stateDirectory, flags.resolverFile) == 0) {
    log.warn("no provider is built in: sessions cannot start");
  }
  extension::SystemNetwork network(queue, flags.resolverFile);
  ne::SessionManager sessions(queue, store, providers, network);

  // Outlives the server, whose answers it may still be giving while the server goes.
  auto authoriser = std::make_shared<ne::PolkitAuthoriser>(ne::PolkitAuthority::Options{});
  ne::ControlServer::Options options;
  options.socket = flags.socket;
  options.group = flags.group;
  // Anyone may connect: users outside the group are asked about of polkit.
  options.authoriser = authoriser;
  options.socketMode = 0666;
  const sysext::Version version = sysext::packaged_version();
  options.build = version.build;
  options.shortVersion = version.shortVersion;
  ne::ControlServer server(options, queue, store, sessions);
  sessions.setStatusObserver(
      [&server](uid_t owner, const std::string& id, const ne::SessionStatus& status) {
        server.broadcastStatus(owner, id, status);
      });
  // Posts reach the application over the socket too, in case it cannot use the container.
  notify::set_relay(
      [&server](std::string_view name) { server.broadcastNotification(std::string(name)); });
  server.setNotificationHandler([](const std::string& name) { notify::deliver(name); });

  std::unique_ptr<net::PathMonitor> paths;
  queue.sync([&] {
    // Fail closed: the block a profile asks for is back before anything else runs.
    sessions.refreshKillSwitch();
    auto monitor = net::make_path_monitor();
    if (monitor) {
      paths = std::move(monitor).value();
      paths->start(queue.executor(), [&sessions, &network](const net::NetworkPath& path) {
        network.setLocalNetworks(net::kill_switch_rules::attached_networks(path));
        sessions.pathChanged(path);
      });
    } else {
      log.warn("no path monitor (" + monitor.error().description +
               "); the network is taken as available");
      net::NetworkPath available;
      available.status = net::PathStatus::satisfied;
      sessions.pathChanged(available);
    }
  });

  auto started = server.start();
  if (!started) {
    log.error("control socket: " + started.error());
    return 1;
  }
  ne::SleepMonitor sleep(
      queue, [&sessions](std::function<void()> done) { sessions.sleep(std::move(done)); },
      [&sessions] { sessions.wake(); });
  if (!sleep.start()) log.info("logind not reachable: sleep is not watched");
  log.info("veskar-tunneld " + std::string(VESKAR_VERSION) + " serving " + flags.socket.string());
  // Started: the kill switch a profile asks for is in place and the socket answers (the unit
  // orders the network's start after this).
  sd_notify(0, "READY=1");

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  log.info(std::string("stopping on ") + strsignal(sig));
  sd_notify(0, "STOPPING=1");

  std::mutex m;
  std::condition_variable cv;
  bool stopped = false;
  queue.async([&] {
    if (paths) paths->cancel();
    sessions.stopAll(kShutdownReason, [&] {
      std::lock_guard lock(m);
      stopped = true;
      cv.notify_all();
    });
  });
  {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, kShutdownWait, [&] { return stopped; })) {
      log.warn("providers did not stop in time");
      server.stop();
      // Providers still hold the queue: leave without tearing them down under their feet.
      std::_Exit(1);
    }
  }
  notify::set_relay(nullptr);
  server.stop();
  // Nothing queued may outlive the objects it uses.
  queue.sync([] {});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto flags = parse(argc, argv);
  if (!flags) {
    usage();
    return 2;
  }
  // Two malloc arenas instead of one per core: the service's threads allocate little, and each
  // arena keeps megabytes of freed memory resident.
  ::mallopt(M_ARENA_MAX, 2);
  // Fixed thresholds: glibc would raise both after the first large free and then keep megabytes
  // a session no longer uses (a token request's parsed roots, traffic bursts). Large buffers are
  // mapped and handed back when freed, and a freed heap top goes back at once; malloc_trim
  // would return the holes too, but holds the allocator for tens of milliseconds.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  // Signals are taken by sigwait in serve(), never by a handler on some thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const log::Logger log("com.veskar.tunneld", "main");
  if (flags->cleanUp) return extension::remove_service_network_state(flags->resolverFile) ? 0 : 1;
  if (flags->containerRoot) container::set_root(*flags->containerRoot);
  if (!container::create(VESKARShared::appGroup())) {
    log.warn("shared container unavailable; notifications go over the control socket only");
  }

  const int status = serve(*flags, stop_signals, log);
  // Stopped cores are let go on threads of their own: they finish before the process does.
  if (!wait_for_released_controllers(kShutdownWait)) {
    log.warn("a tunnel core did not finish stopping in time");
  }
  return status;
}
