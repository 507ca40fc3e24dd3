// libnftables with its output and errors buffered. A context is made for each run, in the
// calling thread, so that the tables land in that thread's network namespace.
#include "platform/net/nftables.h"

#include <nftables/libnftables.h>

#include <cerrno>
#include <memory>

namespace veskar::net {

namespace {
struct ContextDeleter {
  void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
};
using Context = std::unique_ptr<nft_ctx, ContextDeleter>;
}  // namespace

Result<std::string, NetError> run_nftables(const std::string& commands, const char* what) {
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

}  // namespace veskar::net
