// The virtio-net header a TUN device opened with IFF_VNET_HDR puts before every packet it hands
// over and expects before every packet written to it (struct virtio_net_hdr, linux/virtio_net.h,
// in the host's byte order as the device uses by default).
#pragma once

#include <cstddef>
#include <cstdint>

namespace veskar::net {

struct VnetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};

inline constexpr std::size_t kVnetHeaderSize = 10;
static_assert(sizeof(VnetHeader) == kVnetHeaderSize);

namespace vnet {
inline constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr std::uint8_t kDataValid = 2;      // VIRTIO_NET_HDR_F_DATA_VALID
inline constexpr std::uint8_t kGsoNone = 0;        // VIRTIO_NET_HDR_GSO_NONE
inline constexpr std::uint8_t kGsoTcp4 = 1;        // VIRTIO_NET_HDR_GSO_TCPV4
inline constexpr std::uint8_t kGsoTcp6 = 4;        // VIRTIO_NET_HDR_GSO_TCPV6
inline constexpr std::uint8_t kGsoUdp = 5;         // VIRTIO_NET_HDR_GSO_UDP_L4
inline constexpr std::uint8_t kGsoEcn = 0x80;      // VIRTIO_NET_HDR_GSO_ECN

// Offloads a TUN device is told it may use (TUNSETOFFLOAD; linux/if_tun.h, the two UDP ones
// since Linux 6.2).
inline constexpr unsigned kOffloadChecksum = 0x01;  // TUN_F_CSUM
inline constexpr unsigned kOffloadTso4 = 0x02;      // TUN_F_TSO4
inline constexpr unsigned kOffloadTso6 = 0x04;      // TUN_F_TSO6
inline constexpr unsigned kOffloadUso4 = 0x20;      // TUN_F_USO4
inline constexpr unsigned kOffloadUso6 = 0x40;      // TUN_F_USO6
}  // namespace vnet

}  // namespace veskar::net
