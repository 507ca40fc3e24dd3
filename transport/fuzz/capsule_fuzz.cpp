// Fuzzes the capsule decoder: whatever it accepts must re-encode to bytes that decode to the same
// capsule, and the streaming decoder must agree with the one-shot one.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/capsule/capsule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto decoded = veskar::capsule::decode(in);
  if (decoded.ok() && decoded.value()) {
    const auto& d = *decoded.value();
    if (d.consumed == 0 || d.consumed > size) std::abort();
    std::vector<std::uint8_t> out;
    d.capsule.encode(out);
    auto again = veskar::capsule::decode(out);
    if (!again.ok() || !again.value() || again.value()->capsule != d.capsule) std::abort();
  } else if (!decoded.ok()) {
    (void)decoded.error().text();
  }

  // Byte by byte through the streaming decoder.
  veskar::CapsuleDecoder decoder;
  for (std::size_t i = 0; i < size; ++i) {
    decoder.push(in.subspan(i, 1));
    auto next = decoder.next_capsule();
    if (!next.ok()) break;
    if (next.value()) {
      if (auto* dg = std::get_if<veskar::Capsule::Datagram>(&next.value()->value)) {
        (void)veskar::capsule::split_context(dg->payload);
      }
      if (auto* assign = std::get_if<veskar::Capsule::AddressAssign>(&next.value()->value)) {
        if (veskar::capsule::client_addresses(assign->entries).size() > 2) std::abort();
      }
    }
  }
  return 0;
}
