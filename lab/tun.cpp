// TUN attachment through /dev/net/tun.
#include "lab/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veskar::lab {

Result<int, std::string> open_tun(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return err("bad interface name: " + name);
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(std::string("/dev/net/tun: ") + std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int e = errno;
    ::close(fd);
    return err("TUNSETIFF " + name + ": " + std::strerror(e));
  }
  return fd;
}

}  // namespace veskar::lab
