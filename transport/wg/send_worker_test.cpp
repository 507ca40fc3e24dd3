#include "transport/wg/send_worker.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/testing/wait.h"
#include "platform/unique_fd.h"
#include "transport/wg/testing/session_keys.h"

namespace veskar::wg {
namespace {

// A connected pair of loopback UDP sockets.
struct Pair {
  UniqueFd sender{::socket(AF_INET, SOCK_DGRAM, 0)};
  UniqueFd receiver{::socket(AF_INET, SOCK_DGRAM, 0)};
  Pair() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(receiver.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&a), &len);
    ::connect(sender.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval t{5, 0};
    ::setsockopt(receiver.get(), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  }
};

// Messages framed on one thread and sealed on several others arrive whole and in the order they
// were framed, and open at the peer, the last ones after the session that framed them is gone;
// datagrams handed over whole go as they are.
TEST(SendWorker, SealsOnSeveralThreadsAndSendsEveryDatagramInOrder) {
  constexpr int kRounds = 40;  // batches, five times as many as can be in flight
  constexpr std::size_t kPerBatch = 12;
  constexpr std::size_t kAhead = 96;  // unread datagrams: fits any loopback receive buffer
  const Instant now = Clock::now();
  Pair pair;
  const int big = 4 << 20;
  ::setsockopt(pair.receiver.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  Session peer(test_session_keys(2, 1), now, false);
  std::vector<std::vector<std::uint8_t>> sent;
  std::size_t received = 0;
  auto receive_one = [&] {
    std::vector<std::uint8_t> got(2048);
    const ssize_t size = ::recv(pair.receiver.get(), got.data(), got.size(), 0);
    ASSERT_GT(size, 0) << "datagram " << received;
    got.resize(static_cast<std::size_t>(size));
    const auto& want = sent[received++];
    if (received % kPerBatch == kPerBatch / 2) {  // the whole one in each batch
      EXPECT_EQ(got, want);
      return;
    }
    auto message = parse_message(got);
    ASSERT_TRUE(message);
    auto* data = std::get_if<DataView>(&*message);
    ASSERT_NE(data, nullptr);
    std::vector<std::uint8_t> plain(data->encrypted.size());
    auto opened = peer.open(*data, plain);  // a counter out of order or seen twice fails here
    ASSERT_TRUE(opened) << "datagram " << received - 1;
    plain.resize(want.size());
    EXPECT_EQ(plain, want);
  };
  {
    SendWorker worker(pair.sender.get(), nullptr, 3);
    auto session = std::make_unique<Session>(test_session_keys(1, 2), now, true);
    for (int b = 0; b < kRounds; ++b) {
      SendWorker::Batch* batch = nullptr;
      ASSERT_TRUE(testing::wait_for([&] { return (batch = worker.take()) != nullptr; }));
      for (std::size_t i = 0; i < kPerBatch; ++i) {
        std::vector<std::uint8_t> packet(100 + i, static_cast<std::uint8_t>(b * 16 + i));
        const std::size_t slot = batch->datagrams.count();
        if (i + 1 == kPerBatch / 2) {  // already whole, like a handshake message
          std::memcpy(batch->datagrams.slot().data(), packet.data(), packet.size());
          batch->later[slot] = false;
          batch->datagrams.commit(packet.size());
        } else {
          auto size = session->frame(packet, 1280, batch->datagrams.slot(), batch->pending[slot]);
          ASSERT_TRUE(size);
          batch->later[slot] = true;
          batch->datagrams.commit(*size);
        }
        sent.push_back(std::move(packet));
      }
      if (b + 1 == kRounds) session.reset();
      worker.submit(batch);
      while (sent.size() - received > kAhead) {
        receive_one();
        if (HasFatalFailure()) return;
      }
    }
  }  // the worker sends everything handed over before it stops
  while (received < sent.size()) {
    receive_one();
    if (HasFatalFailure()) return;
  }
  EXPECT_FALSE(testing::wait_for(
      [&] {
        std::uint8_t byte;
        return ::recv(pair.receiver.get(), &byte, 1, MSG_DONTWAIT) >= 0;
      },
      std::chrono::milliseconds(0)))
      << "more datagrams than were handed over";
}

TEST(SendWorker, AFailedSocketIsReportedAndLaterBatchesGoBack) {
  UniqueFd unconnected{::socket(AF_INET, SOCK_DGRAM, 0)};
  SendWorker worker(unconnected.get(), nullptr);
  auto* batch = worker.take();
  ASSERT_NE(batch, nullptr);
  batch->later[0] = false;
  batch->datagrams.commit(10);
  worker.submit(batch);
  ASSERT_TRUE(testing::wait_for([&] { return worker.failed(); }));
  // Every batch is free again: nothing is held for a socket that failed.
  for (std::size_t i = 0; i < SendWorker::kBatches; ++i) {
    auto* b = worker.take();
    ASSERT_NE(b, nullptr);
    b->later[0] = false;
    b->datagrams.commit(10);
    worker.submit(b);
  }
}

}  // namespace
}  // namespace veskar::wg
