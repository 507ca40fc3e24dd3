// TUN attachment through /dev/net/tun.
#include "lab/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/net/tun_device.h"
#include "platform/net/tun_splitter.h"
#include "platform/net/vnet_header.h"
#include "platform/packet_burst.h"

namespace veskar::lab {
namespace {

// Largest IP packet a TUN device hands over.
constexpr std::size_t kMaxPacket = 65535;

}  // namespace

Result<int, std::string> open_tun(const std::string& name, bool vnet_header) {
  // IFNAMSIZ counts the terminating zero: on Linux it is 16, so a name of 15 characters passes and
  // one of 16 is refused.
  if (name.empty() || name.size() >= IFNAMSIZ) return err("bad interface name: " + name);
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(std::string("/dev/net/tun: ") + std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (vnet_header ? IFF_VNET_HDR : 0);
  // The terminator comes from `ifr` having been zeroed, as only the name's own bytes are copied.
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return err("TUNSETIFF " + name + ": " + std::strerror(e));
  }
  // Runs of one flow forwarded into the device arrive whole, cut up by read_tun.
  if (vnet_header) net::enable_tun_offloads(fd);
  return fd;
}

// Asks the kernel how the device was attached; a failed query counts as no header.
bool has_vnet_header(int fd) {
  ifreq ifr{};
  return ::ioctl(fd, TUNGETIFF, &ifr) == 0 && (ifr.ifr_flags & IFF_VNET_HDR) != 0;
}

// Waits until the device is readable, then drains it before waiting again, so one wakeup can
// deliver many packets.
asio::awaitable<void> read_tun(asio::posix::stream_descriptor& tun,
                               std::function<void(std::span<const std::uint8_t>)> on_packet) {
  // Room for the header in front of the largest packet; a shorter buffer would cut packets off.
  std::vector<std::uint8_t> read(net::kVnetHeaderSize + kMaxPacket);
  PacketBurst packets;
  const bool vnet = has_vnet_header(tun.native_handle());
  for (;;) {
    auto [ec] = co_await tun.async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || !tun.is_open()) break;
    for (;;) {
      const ssize_t n = ::read(tun.native_handle(), read.data(), read.size());
      // On a non-blocking descriptor an empty queue ends the drain here. A blocking one would hold
      // up the executor's thread instead.
      if (n <= 0) break;
      const std::span<const std::uint8_t> got(read.data(), static_cast<std::size_t>(n));
      if (!vnet) {
        // The span points into `read`, which the next read overwrites, so the callback must copy
        // what it wants to keep.
        on_packet(got);
        continue;
      }
      packets.clear();
      net::tun_splitter::split(got, packets);
      for (std::size_t i = 0; i < packets.size(); ++i) on_packet(packets[i]);
    }
  }
}

}  // namespace veskar::lab
