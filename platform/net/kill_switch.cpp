// The kill switch through libnftables. A context is made for each operation, in the calling
// thread, so that the table lands in that thread's network namespace.
#include "platform/net/kill_switch.h"

#include <nftables/libnftables.h>

#include <cerrno>
#include <cstring>

#include "platform/net/kill_switch_rules.h"
#include "platform/net/nftables.h"

namespace veskar::net {

namespace {

class NftKillSwitch : public KillSwitch {
 public:
  Result<void, NetError> enable(const KillSwitchOptions& options) override {
    auto rules = kill_switch_rules::install(options);
    if (!rules) {
      return err(NetError{domain::kNftables, EINVAL,
                          "kill switch: unusable interface name " + options.tunnel_interface});
    }
    auto r = run_nftables(*rules, "kill switch on");
    if (!r) return err(r.error());
    return {};
  }

  Result<void, NetError> disable() override {
    auto r = run_nftables(kill_switch_rules::remove(), "kill switch off");
    if (!r) return err(r.error());
    return {};
  }

  Result<bool, NetError> installed() override {
    auto r = run_nftables("list tables inet", "kill switch lookup");
    if (!r) return err(r.error());
    return r->find(std::string("table inet ") + kKillSwitchTable + "\n") != std::string::npos;
  }
};

}  // namespace

Result<std::unique_ptr<KillSwitch>, NetError> make_kill_switch() {
  std::unique_ptr<nft_ctx, void (*)(nft_ctx*)> ctx(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free);
  if (!ctx) return err(NetError{domain::kNftables, ENOMEM, "nftables context"});
  return std::unique_ptr<KillSwitch>(new NftKillSwitch());
}

}  // namespace veskar::net
