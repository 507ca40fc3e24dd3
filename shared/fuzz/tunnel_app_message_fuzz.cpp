// Fuzzes the app-message reader: whatever it accepts must write out and read back the same.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "shared/tunnel_app_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = veskar::TunnelAppMessage::decode(std::span(data, size));
  if (!message) return 0;
  std::string text = message->encode();
  auto again = veskar::TunnelAppMessage::decode(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!again || !(*again == *message)) std::abort();
  (void)veskar::TunnelReplyRule::of(message);
  return 0;
}
