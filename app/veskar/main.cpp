// The application's program. `veskar toggle --connected=true|false` sets the VPN on or off
// (exit status 0 on success); the window is another piece of work.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <QCoreApplication>

#include "app/runtime/app_clock.h"
#include "app/runtime/app_defaults.h"
#include "app/runtime/task.h"
#include "app/tunnel/daemon_tunnel_service.h"
#include "app/tunnel/toggle_vpn_intent.h"

namespace {

constexpr int kUsage = 2;
constexpr int kFailed = 1;

int usage() {
  std::fprintf(stderr,
               "usage: veskar toggle --connected=true|false\n"
               "The window of the application is not built yet.\n");
  return kUsage;
}

std::optional<bool> connectedFlag(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "toggle") != 0) return std::nullopt;
  const std::string flag = argv[2];
  if (flag == "--connected=true") return true;
  if (flag == "--connected=false") return false;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const auto connected = connectedFlag(argc, argv);
  if (!connected) return usage();

  QCoreApplication app(argc, argv);
  veskar::app::AppDefaults::configure();
  veskar::DaemonTunnelService service;
  veskar::app::SystemAppClock clock;
  int status = kFailed;
  veskar::app::spawnLater([&](veskar::app::CancelToken) -> QCoro::Task<> {
    auto failure = co_await veskar::ToggleVPNIntent::perform(service, clock, *connected);
    if (failure) {
      std::fprintf(stderr, "veskar: could not %s the VPN: %s (%s %lld)\n",
                   *connected ? "turn on" : "turn off", failure->description.c_str(),
                   failure->domain.c_str(), static_cast<long long>(failure->code));
      status = kFailed;
    } else {
      status = 0;
    }
    QCoreApplication::exit(status);
  });
  app.exec();
  return status;
}
