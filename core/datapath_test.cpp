// The session task driven on the test's own thread, with a fake tunnel and a flow device.
#include "core/datapath.h"

#include <gtest/gtest.h>

#include "core/testing/fake_transport.h"
#include "core/testing/recording_host.h"

namespace veskar {
namespace {

using testing::FakeTunnel;
using testing::FakeTunnelControl;

// Notes how many packets the tunnel had been sent when each tunnel packet reached the host.
class SentAtDelivery final : public PacketFlow {
 public:
  explicit SentAtDelivery(std::shared_ptr<FakeTunnelControl> control)
      : control_(std::move(control)) {}
  void write_packets(std::span<const std::span<const std::uint8_t>> packets) override {
    for (std::size_t i = 0; i < packets.size(); ++i) sent_before.push_back(control_->sent().size());
  }
  std::vector<std::size_t> sent_before;

 private:
  std::shared_ptr<FakeTunnelControl> control_;
};

std::size_t fill(PacketQueue& queue) {
  std::size_t pushed = 0;
  while (queue.try_push(Bytes{0x45, 0})) ++pushed;
  return pushed;
}

// The fake tunnel has no try_recv, so only recv sees its packets and failures: a device that
// always has the next packet ready must not keep recv from running, and a recv abandoned for the
// device again and again must not keep the device from being read, whether it ends by throwing
// or with no packet.
class DatapathAbandonedRecv : public ::testing::TestWithParam<bool> {};

TEST_P(DatapathAbandonedRecv, RecvAndTheWaitingDeviceTakeTurns) {
  asio::io_context io(1);
  auto control = std::make_shared<FakeTunnelControl>();
  if (GetParam()) control->abandon_without_throwing();
  auto flow = std::make_shared<SentAtDelivery>(control);
  auto queue = std::make_shared<PacketQueue>();
  auto slot = std::make_shared<DeviceSlot>();
  (void)slot->publish(std::make_shared<FlowDevice>(flow, queue));
  auto hooks = std::make_shared<testing::RecordingHooks>();
  auto counters = std::make_shared<SessionCounters>();
  std::optional<std::string> reason;
  auto tunnel = std::make_unique<FakeTunnel>(control, testing::TunnelShape{}, io.get_executor());
  control->inject(Bytes{0x45, 1});
  std::size_t offered = fill(*queue);
  ASSERT_EQ(offered, kFlowQueueCapacity);
  asio::co_spawn(io, run_session(std::move(tunnel), slot, hooks, counters, nullptr),
                 [&](std::exception_ptr, std::string r) { reason = std::move(r); });

  while (flow->sent_before.empty() && !reason) io.run_one();
  ASSERT_EQ(flow->sent_before.size(), 1u);
  EXPECT_LT(flow->sent_before[0], kFlowQueueCapacity / 2);
  // Bounded: a session that only ever races recv would run handlers forever.
  for (int turns = 0; control->sent().size() < offered && !reason && turns < 100'000; ++turns) {
    io.run_one();
  }
  EXPECT_EQ(control->sent().size(), offered);

  control->fail_recv(TransportError{TransportError::Unreachable, {}});
  offered += fill(*queue);
  while (!reason) io.run_one();
  EXPECT_EQ(*reason, "tunnel recv: network unreachable or blocked");
  EXPECT_LT(control->sent().size(), offered);
  EXPECT_EQ(counters->tx_packets.load(), control->sent().size());
  EXPECT_EQ(counters->rx_packets.load(), 1u);
  slot->close();
  io.run();
}

INSTANTIATE_TEST_SUITE_P(Abandon, DatapathAbandonedRecv, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "EndingWithNoPacket" : "Throwing";
                         });

}  // namespace
}  // namespace veskar
