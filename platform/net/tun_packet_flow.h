// The packet flow over a TUN device. A reader thread reads a burst at a time (until the device is
// empty or the burst is full) into buffers of a pool, cutting offload runs into their packets,
// and reads ahead while the last burst is still being handed on, so that neither side waits for
// the other's wake-up while both are busy. Writes are handed to a writer thread in batches
// (net::TunWriter), runs of one flow merged into single writes when the device takes offloads.
#pragma once

#include <memory>

#include "platform/net/net_error.h"
#include "platform/net/packet_flow.h"
#include "platform/net/tun_device.h"
#include "platform/result.h"

namespace veskar::net {

// Bursts read ahead of the requests for them.
inline constexpr std::size_t kReadAhead = 2;
// Most reads one burst gathers before it is handed on.
inline constexpr std::size_t kReadsPerBurst = 64;

class TunPacketFlow : public PacketFlow {
 public:
  static Result<std::unique_ptr<TunPacketFlow>, NetError> create(std::shared_ptr<TunDevice> device);
  // Stops the reader; an outstanding read handler never runs.
  ~TunPacketFlow() override;

  void read_packets(std::function<void(PacketBatch)> handler) override;
  bool write_packets(std::span<const std::span<const std::uint8_t>> packets,
                     std::span<const std::uint32_t> protocols) override;

  struct State;

 private:
  explicit TunPacketFlow(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace veskar::net
