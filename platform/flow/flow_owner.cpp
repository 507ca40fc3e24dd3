// The audit-token stand-in's byte layout.
#include "platform/flow/flow_owner.h"

namespace veskar::flow {
namespace {

// Layout: version byte, pid (4), start time (8), device (8), inode (8), path length (4), path;
// integers big-endian.
constexpr std::uint8_t kTokenVersion = 1;
// Comes to 33 bytes. Parsing demands at least this many up front, which keeps its unchecked `get`
// calls inside the token.
constexpr std::size_t kTokenHeader = 1 + 4 + 8 + 8 + 8 + 4;
constexpr std::size_t kMaxPath = 4096;  // PATH_MAX

// Writes the low `bytes` bytes of `v`, highest first; anything above them is dropped. Pid 4242
// (0x1092) in 4 bytes becomes 00 00 10 92.
void put(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Consumes what it reads: `in` is the caller's span and moves past the field, so calls must follow
// the order of the writes. The caller has to make sure that `bytes` bytes are left.
std::uint64_t get(std::span<const std::uint8_t>& in, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in[static_cast<std::size_t>(i)];
  in = in.subspan(static_cast<std::size_t>(bytes));
  return v;
}

}  // namespace

std::vector<std::uint8_t> FlowOwner::audit_token() const {
  std::vector<std::uint8_t> out;
  out.reserve(kTokenHeader + exe_path.size());
  out.push_back(kTokenVersion);
  put(out, static_cast<std::uint32_t>(pid), 4);
  put(out, start_time, 8);
  put(out, exe_device, 8);
  put(out, exe_inode, 8);
  put(out, exe_path.size(), 4);
  out.insert(out.end(), exe_path.begin(), exe_path.end());
  return out;
}

std::optional<FlowOwner> FlowOwner::from_audit_token(std::span<const std::uint8_t> token) {
  if (token.size() < kTokenHeader || token[0] != kTokenVersion) return std::nullopt;
  token = token.subspan(1);
  FlowOwner owner;
  owner.pid = static_cast<pid_t>(get(token, 4));
  owner.start_time = get(token, 8);
  owner.exe_device = get(token, 8);
  owner.exe_inode = get(token, 8);
  const std::uint64_t length = get(token, 4);
  // With the header consumed only the path is left, so the exact size match refuses a cut path and
  // trailing bytes alike.
  if (owner.pid <= 0 || length > kMaxPath || token.size() != length) return std::nullopt;
  owner.exe_path.assign(token.begin(), token.end());
  return owner;
}

}  // namespace veskar::flow
