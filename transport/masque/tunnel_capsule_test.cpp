// Capsule handling of the client tunnels: assignments replace addresses, packets are delivered
// cut to the buffer, foreign contexts and other capsules are dropped.
#include "transport/masque/tunnel_capsule.h"

#include <gtest/gtest.h>

namespace veskar::masque {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Passes ready-made capsules to on_capsule and looks at its three results: the returned length,
// the address list and the buffer. The length is an optional, so a delivered packet of 0 bytes
// differs from nothing delivered. This helper wraps a raw payload whose first bytes are the
// context id, with the packet after it.
Capsule datagram(Bytes payload) {
  return Capsule{Capsule::Datagram{std::move(payload)}};
}

TEST(TunnelCapsule, AssignmentsReplaceTheAddresses) {
  std::vector<AssignedAddress> assigned;
  Bytes buffer(16);
  const auto ip = [](const char* t) { return *IpAddress::parse(t); };
  // An assignment delivers no packet, so the result is empty. The prefix goes in as 24 and is
  // stored as 32, the tunnel's single address.
  EXPECT_FALSE(
      on_capsule(Capsule{Capsule::AddressAssign{{{0, ip("10.0.0.2"), 24}}}}, assigned, buffer));
  EXPECT_EQ(assigned, (std::vector<AssignedAddress>{{ip("10.0.0.2"), 32}}));
  on_capsule(Capsule{Capsule::AddressAssign{{{0, ip("10.0.0.9"), 32}, {0, ip("fd00::9"), 64}}}},
             assigned, buffer);
  EXPECT_EQ(assigned, (std::vector<AssignedAddress>{{ip("10.0.0.9"), 32}, {ip("fd00::9"), 128}}));
  // Loopback and link-local addresses are not usable, so this assignment leaves nothing, yet it
  // still has to clear the two earlier addresses.
  on_capsule(Capsule{Capsule::AddressAssign{{{0, ip("127.0.0.1"), 32}, {0, ip("fe80::1"), 64}}}},
             assigned, buffer);
  EXPECT_TRUE(assigned.empty());
}

TEST(TunnelCapsule, PacketsAndDrops) {
  std::vector<AssignedAddress> assigned;
  struct Case {
    const char* name;
    Capsule capsule;
    std::size_t buffer;
    std::optional<std::size_t> delivered;
  };
  // One byte more than the packet, as the context id takes the first. Delivery into 1,280 bytes
  // then returns 1,280, not 1,500.
  Bytes big(1501, 0x45);
  big[0] = 0x00;  // context 0, then a 1,500-byte packet
  // The unknown capsule carries the same leading bytes as a valid packet, so it has to be dropped
  // for its type and not its content.
  const Case cases[] = {
      {"packet", datagram({0x00, 0x45, 0x01, 0x02}), 16, 3},
      {"empty packet", datagram({0x00}), 16, 0},
      {"cut to the buffer", datagram(big), 1280, 1280},
      {"context 1", datagram({0x01, 0x45}), 16, std::nullopt},
      {"no context", datagram({}), 16, std::nullopt},
      {"route advertisement", Capsule{Capsule::RouteAdvertisement{}}, 16, std::nullopt},
      {"unknown", Capsule{Capsule::Unknown{0x2a, {0x00, 0x45}}}, 16, std::nullopt},
  };
  for (const auto& c : cases) {
    Bytes buffer(c.buffer);
    EXPECT_EQ(on_capsule(c.capsule, assigned, buffer), c.delivered) << c.name;
  }
  Bytes buffer(8);
  on_capsule(datagram({0x00, 0x45, 0x01, 0x02}), assigned, buffer);
  // The context byte 0x00 is not copied: the packet starts at the front of the buffer.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), (Bytes{0x45, 0x01, 0x02}));
}

}  // namespace
}  // namespace veskar::masque
