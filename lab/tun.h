// TUN devices for lab peers: attach to (or create) a layer-3 device without packet information.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/result.h"

namespace veskar::lab {

// A non-blocking descriptor of the TUN device `name`; the caller owns it.
Result<int, std::string> open_tun(const std::string& name);

// Hands every packet read from `tun` to `on_packet` until the descriptor is closed or fails.
asio::awaitable<void> read_tun(asio::posix::stream_descriptor& tun,
                               std::function<void(std::span<const std::uint8_t>)> on_packet);

}  // namespace veskar::lab
