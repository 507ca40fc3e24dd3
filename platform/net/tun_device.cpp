// TUN device creation through /dev/net/tun.
#include "platform/net/tun_device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "platform/net/vnet_header.h"

namespace veskar::net {

unsigned enable_tun_offloads(int fd) {
  using namespace vnet;
  // UDP segmentation came with Linux 6.2; older kernels refuse the whole set.
  for (unsigned offloads :
       {kOffloadChecksum | kOffloadTso4 | kOffloadTso6 | kOffloadUso4 | kOffloadUso6,
        kOffloadChecksum | kOffloadTso4 | kOffloadTso6}) {
    // The call replaces the device's whole offload set, so the first set accepted is the one in
    // force.
    if (::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(offloads)) == 0) return offloads;
  }
  return 0;
}

Result<std::unique_ptr<TunDevice>, NetError> TunDevice::create(const std::string& name,
                                                               bool offloads) {
  // IFNAMSIZ is 16 and counts the closing zero: 15 characters fit, 16 are refused. The memcpy
  // below relies on this bound.
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return err(NetError{domain::kTun, EINVAL, "bad interface name"});
  }
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return err(net_error(domain::kTun, errno, "open /dev/net/tun"));
  // Zeroed so that the name, copied without its terminator, still ends in a zero.
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offloads ? IFF_VNET_HDR : 0);
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
    return err(net_error(domain::kTun, errno, "TUNSETIFF " + name));
  }
  // Offloads belong to an attached interface, so this must follow TUNSETIFF. A result of 0 does
  // not fail creation: packets still carry the virtio-net header, which is why the constructor
  // takes both values.
  const unsigned given = offloads ? enable_tun_offloads(fd.get()) : 0;
  // The kernel may have picked the name (a pattern such as "veskar%d").
  std::string actual(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  unsigned index = ::if_nametoindex(actual.c_str());
  // An early return here closes the descriptor, which also removes the new interface.
  if (index == 0) return err(net_error(domain::kTun, errno, "if_nametoindex " + actual));
  return std::unique_ptr<TunDevice>(
      new TunDevice(std::move(fd), std::move(actual), index, offloads, given));
}

}  // namespace veskar::net
