// The split-tunnelling proxy: the transparent-proxy provider that claims the flows the per-app
// policy sends around the tunnel and relays them over the physical interface, leaving all other
// flows to the system's routing.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/flow/flow_host.h"
#include "platform/flow/flow_owner.h"
#include "platform/ne/provider.h"
#include "platform/net/path_monitor.h"
#include "shared/flow_source.h"

namespace veskar {
class SplitTunnelRuntime;
}

namespace veskar::extension {

inline constexpr const char* kSplitTunnelErrorDomain = "com.veskar.split-tunnel";
// Flows whose source is checked at once; beyond it new programs' checks wait for a thread.
inline constexpr std::size_t kAdmissionThreads = 4;

struct SplitTunnelProxyOptions {
  // Who opened a flow, from the socket's two ends; must outlive the provider.
  flow::FlowOwnerLookup* lookup = nullptr;
  // The flow's source for the split rules. Runs on the proxy's admission threads, several at
  // once, and may take long; only the flow it is about waits for it. Unset: the reported
  // identifier, unverified.
  std::function<std::optional<FlowSource>(const flow::FlowMetadata&)> identify;
  // The source when it is known without a check (cached); set: `identify` is skipped.
  std::function<std::optional<std::optional<FlowSource>>(const flow::FlowMetadata&)> known;
  // Run once on an admission thread at start, before flows need it (warms the package index).
  std::function<void()> prepare;
  // Lanes of the flow host (I/O threads carrying flows).
  std::size_t lanes = flow::default_flow_lanes();
  // Unset: the rtnetlink monitor of the calling thread's namespace.
  std::function<std::unique_ptr<net::PathMonitor>()> pathMonitor;
  SplitTunnelRuntime* runtime = nullptr;  // unset: the process-wide one
};

std::unique_ptr<ne::Provider> make_split_tunnel_proxy_provider(ne::ProviderHost& host,
                                                               SplitTunnelProxyOptions options);

}  // namespace veskar::extension
