// Fuzzes the reader of logged packets: any bytes give a flow or none, and a flow's addresses are
// of the packet's own IP version.
#include <cstdint>
#include <cstdlib>

#include "platform/flow/logged_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto flow = veskar::flow::parse_logged_packet({data, size});
  if (flow) {
    bool v4 = (data[0] >> 4) == 4;
    if (flow->source.address.is_v4() != v4 || flow->destination.address.is_v4() != v4) std::abort();
  }
  return 0;
}
