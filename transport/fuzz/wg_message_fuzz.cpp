// Fuzzes the WireGuard message parser and the engine behind it: any datagram must be classified
// without reading out of bounds, and the engine must answer it with a result that fits its buffer.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/wg/engine.h"

namespace {

veskar::wg::SecretKey key_from(std::uint8_t seed) {
  veskar::wg::SecretKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key.mutable_bytes()[i] = seed + i;
  return key;
}

veskar::wg::WgEngine& engine() {
  static veskar::wg::WgEngine instance(
      [] {
        veskar::wg::WgConfig c;
        c.private_key = key_from(1);
        c.peer_public_key = veskar::wg::public_key_of(key_from(2));
        c.sender_index = 42;
        return c;
      }(),
      veskar::wg::Instant{});
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veskar::wg;
  std::span<const std::uint8_t> datagram(data, size);
  auto message = parse_message(datagram);
  if (message) {
    const std::size_t expected = message->index() == 0   ? kInitiationSize
                                 : message->index() == 1 ? kResponseSize
                                 : message->index() == 2 ? kCookieReplySize
                                                         : size;
    if (size != expected || (message->index() == 3 && size < kDataOverhead)) std::abort();
  }
  static std::uint8_t out[kMaxMessageSize];
  static Instant now{};
  now += 10ms;
  auto result = engine().decapsulate(datagram, out, now);
  if (result.size > sizeof(out)) std::abort();
  if (!message && result.action != WgAction::Error) std::abort();
  engine().update_timers(out, now);
  return 0;
}
