// TUN <-> tunnel packet pump for lab peers.
#include "lab/tun_pump.h"

#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <vector>

namespace veskar::lab {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kPacketBuffer = 65536;  // any packet a TUN device can hand us
constexpr int kBurst = 64;                    // packets moved one way before looking the other way

}  // namespace

asio::awaitable<TransportError> pump(int tun_fd, Tunnel& tunnel) {
  asio::posix::stream_descriptor tun(co_await asio::this_coro::executor, ::dup(tun_fd));
  std::vector<std::uint8_t> outbound(kPacketBuffer), inbound(kPacketBuffer);
  for (;;) {
    for (int i = 0; i < kBurst; ++i) {
      const ssize_t n = ::read(tun_fd, outbound.data(), outbound.size());
      if (n <= 0) break;
      auto sent = co_await tunnel.send(std::span(outbound).first(static_cast<std::size_t>(n)));
      if (!sent) co_return sent.error();
    }
    for (int i = 0; i < kBurst; ++i) {
      auto n = tunnel.try_recv(inbound);
      if (!n) break;
      // A full TUN queue drops the packet, as a busy interface would.
      [[maybe_unused]] auto written = ::write(tun_fd, inbound.data(), *n);
    }
    auto ready = co_await (tun.async_wait(asio::posix::descriptor_base::wait_read,
                                          asio::experimental::as_tuple(asio::use_awaitable)) ||
                           tunnel.recv(inbound));
    if (ready.index() == 1) {
      auto& received = std::get<1>(ready);
      if (!received) co_return received.error();
      [[maybe_unused]] auto written = ::write(tun_fd, inbound.data(), *received);
    }
  }
}

}  // namespace veskar::lab
