// TUN devices for lab peers: attach to (or create) a layer-3 device without packet information.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/result.h"

namespace veskar::lab {

// A non-blocking descriptor of the TUN device `name`; the caller owns it. With `vnet_header`
// every packet read or written carries a virtio-net header first, and the device hands over
// segmentation-offload runs whole (see platform/net/tun_coalescer.h and tun_splitter.h).
Result<int, std::string> open_tun(const std::string& name, bool vnet_header = false);

// Whether packets on the TUN descriptor `fd` carry a virtio-net header.
bool has_vnet_header(int fd);

// Hands every packet read from `tun` to `on_packet` (without a virtio-net header, offload runs
// cut into their packets) until the descriptor is closed or fails.
asio::awaitable<void> read_tun(asio::posix::stream_descriptor& tun,
                               std::function<void(std::span<const std::uint8_t>)> on_packet);

}  // namespace veskar::lab
