// The packet flow over a TUN device: a reader thread waits for the device and hands over what one
// read round finds (until the device is empty or the batch is full); writes go straight out.
#pragma once

#include <memory>

#include "platform/net/net_error.h"
#include "platform/net/packet_flow.h"
#include "platform/net/tun_device.h"
#include "platform/result.h"

namespace veskar::net {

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
