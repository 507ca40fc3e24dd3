// The packet tunnel provider's real environment.
#include "extension/provider_environment.h"

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/dispatch/serial_queue.h"
#include "platform/info.h"
#include "shared/token_cache_backend.h"
#include "transport/h2/masque_h2_transport.h"
#include "transport/h3/masque_h3_transport.h"
#include "transport/tls/client_config.h"
#include "transport/wg/wg_transport.h"

namespace veskar {
namespace {

template <class T>
std::shared_ptr<Transport> build(T transport, const SocketHook& hook,
                                 const ResolverHook& resolver) {
  transport = std::move(transport).with_socket_hook(hook);
  if (resolver) transport = std::move(transport).with_resolver(resolver);
  return std::make_shared<T>(std::move(transport));
}

std::shared_ptr<const tls::ClientConfig> tlsConfig(const tls::RootStore& roots, const char* alpn) {
  auto config = tls::client_config(roots, alpn);
  // Without a configuration the MASQUE transports fail their connects; WireGuard still races.
  return config.ok() ? std::move(config).value() : nullptr;
}

struct TlsConfigs {
  std::shared_ptr<const tls::ClientConfig> h2, h3, http;  // http: the token requests
};

// The TLS configurations of the relays and of the account service, made once for the daemon's
// roots and shared by every session: loading the system's roots costs tens of milliseconds and
// a few megabytes, which each start and each token request would otherwise pay.
TlsConfigs tlsConfigs(const std::vector<std::string>& extraRootsPem) {
  struct Cache {
    std::mutex mutex;
    std::optional<std::vector<std::string>> roots;
    TlsConfigs configs;
  };
  // Never destroyed: the credentials must not be freed after the TLS library is gone at exit.
  static auto* cache = new Cache;
  std::lock_guard lock(cache->mutex);
  if (cache->roots != extraRootsPem) {
    const tls::RootStore roots{true, extraRootsPem};
    auto h2 = tlsConfig(roots, "h2");
    auto h3 = h2 ? tls::client_config(h2, "h3") : tls::client_config(roots, "h3");
    auto http = h2 ? tls::client_config(h2, "http/1.1") : tls::client_config(roots, "http/1.1");
    cache->configs = {h2, h3.ok() ? std::move(h3).value() : nullptr,
                      http.ok() ? std::move(http).value() : nullptr};
    cache->roots = extraRootsPem;
  }
  return cache->configs;
}

std::vector<std::string> extraRoots(const std::optional<std::filesystem::path>& ca) {
  if (!ca) return {};
  std::ifstream in(*ca);
  std::ostringstream pem;
  pem << in.rdbuf();
  if (!in || pem.str().empty()) return {};
  return {pem.str()};
}

std::optional<std::filesystem::path> extraCaPath(const SystemEnvironmentOptions& options) {
  if (options.extraTrustedCa) return options.extraTrustedCa;
  auto v = info::value(kExtraTrustedCaInfoKey);
  if (v && v->isString() && !v->asString()->empty()) return *v->asString();
  return std::nullopt;
}

}  // namespace

TransportFactory system_transports(const std::vector<std::string>& extraRootsPem) {
  // A named value, not a structured binding: clang 14 (the fuzz build) cannot capture those.
  TlsConfigs configs = tlsConfigs(extraRootsPem);
  return [configs](const SocketHook& hook, const ResolverHook& resolver) {
    return std::vector<std::shared_ptr<Transport>>{
        build(WgTransport(), hook, resolver),
        build(MasqueH3Transport(configs.h3), hook, resolver),
        build(MasqueH2Transport(configs.h2), hook, resolver),
    };
  };
}

void prepare_system_transports(const SystemEnvironmentOptions& options) {
  tlsConfigs(extraRoots(extraCaPath(options)));
}

PacketTunnelProvider::Environment system_environment(const SystemEnvironmentOptions& options) {
  PacketTunnelProvider::Environment env;
  env.queue = std::make_shared<dispatch::SerialQueue>(PacketTunnelProvider::queueLabel);
  env.keychain = std::make_shared<keychain::FileKeychain>(options.keychainDirectory);
  env.tokenCache =
      std::make_shared<TokenCache>(std::make_shared<KeychainTokenCacheBackend>(env.keychain));

  const auto ca = extraCaPath(options);
  const auto roots = extraRoots(ca);
  TokenSupply::Settings tokenSettings;
  if (ca) tokenSettings.extraCaFile = ca->string();
  tokenSettings.tls = tlsConfigs(roots).http;
  tokenSettings.resolving.resolverFile = options.resolverFile;
  std::weak_ptr<dispatch::Queue> queue = env.queue;
  auto supply = TokenSupply::create(
      [queue](std::function<void()> block) {
        if (auto q = queue.lock()) q->async(std::move(block));
      },
      env.tokenCache, env.keychain, std::move(tokenSettings));
  env.tokens = make_token_source(std::move(supply), env.keychain);

  CoreOptions core;
  core.transports = system_transports(roots);
  env.makeCore = [core](std::shared_ptr<PlatformHooks> hooks, bool killSwitch) {
    return make_tunnel_core(std::move(hooks), killSwitch, core);
  };
  env.makePathMonitor = []() -> std::unique_ptr<net::PathMonitor> {
    auto monitor = net::make_path_monitor();
    return monitor.ok() ? std::move(monitor).value() : nullptr;
  };
  env.makePressureSource = []() -> std::unique_ptr<net::MemoryPressureSource> {
    auto source = net::make_memory_pressure_source();
    return source.ok() ? std::move(source).value() : nullptr;
  };
  env.footprint = [] { return net::memory_footprint(); };
  env.protect = [](int fd) { return net::protect_socket(fd); };
  env.clock = std::make_shared<SystemClock>();
  env.runningAsRoot = ::geteuid() == 0;
  return env;
}

}  // namespace veskar
