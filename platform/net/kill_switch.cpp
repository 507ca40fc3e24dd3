// The kill switch through libnftables. A context is made for each operation, in the calling
// thread, so that the table lands in that thread's network namespace.
#include "platform/net/kill_switch.h"

#include <nftables/libnftables.h>

#include <cerrno>
#include <cstring>

#include "platform/net/kill_switch_rules.h"

namespace veskar::net {

namespace {

struct ContextDeleter {
  void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
};
using Context = std::unique_ptr<nft_ctx, ContextDeleter>;

// Runs the commands; the output on success, the error text otherwise.
Result<std::string, NetError> run(const std::string& commands, const char* what) {
  Context ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return err(NetError{domain::kNftables, ENOMEM, std::string(what) + ": no context"});
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  errno = 0;
  if (nft_run_cmd_from_buffer(ctx.get(), commands.c_str()) != 0) {
    int code = errno != 0 ? errno : EINVAL;
    std::string text = nft_ctx_get_error_buffer(ctx.get());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.find("Operation not permitted") != std::string::npos) code = EPERM;
    return err(NetError{domain::kNftables, code, std::string(what) + ": " + text});
  }
  return std::string(nft_ctx_get_output_buffer(ctx.get()));
}

class NftKillSwitch : public KillSwitch {
 public:
  Result<void, NetError> enable(const KillSwitchOptions& options) override {
    auto rules = kill_switch_rules::install(options);
    if (!rules) {
      return err(NetError{domain::kNftables, EINVAL,
                          "kill switch: unusable interface name " + options.tunnel_interface});
    }
    auto r = run(*rules, "kill switch on");
    if (!r) return err(r.error());
    return {};
  }

  Result<void, NetError> disable() override {
    auto r = run(kill_switch_rules::remove(), "kill switch off");
    if (!r) return err(r.error());
    return {};
  }

  Result<bool, NetError> installed() override {
    auto r = run("list tables inet", "kill switch lookup");
    if (!r) return err(r.error());
    return r->find(std::string("table inet ") + kKillSwitchTable + "\n") != std::string::npos;
  }
};

}  // namespace

Result<std::unique_ptr<KillSwitch>, NetError> make_kill_switch() {
  Context ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return err(NetError{domain::kNftables, ENOMEM, "nftables context"});
  return std::unique_ptr<KillSwitch>(new NftKillSwitch());
}

}  // namespace veskar::net
