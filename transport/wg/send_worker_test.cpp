#include "transport/wg/send_worker.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "platform/testing/wait.h"
#include "platform/unique_fd.h"

namespace veskar::wg {
namespace {

SessionKeys keys(std::uint8_t send, std::uint8_t recv) {
  SessionKeys k;
  k.send.mutable_bytes().front() = send;
  k.recv.mutable_bytes().front() = recv;
  k.local_index = send;
  k.remote_index = recv;
  return k;
}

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

// Messages framed on one thread and sealed on the worker's, after the session that framed them
// is gone, arrive in order and open at the peer; datagrams handed over whole go as they are.
TEST(SendWorker, SealsFramedMessagesAndSendsBatchesInOrder) {
  const Instant now = Clock::now();
  Pair pair;
  Session peer(keys(2, 1), now, false);
  std::vector<std::vector<std::uint8_t>> sent;
  {
    SendWorker worker(pair.sender.get(), nullptr);
    Session session(keys(1, 2), now, true);
    for (int b = 0; b < 3; ++b) {
      auto* batch = worker.take();
      ASSERT_NE(batch, nullptr);
      for (std::uint8_t i = 0; i < 5; ++i) {
        std::vector<std::uint8_t> packet(100 + i, static_cast<std::uint8_t>(b * 10 + i));
        const std::size_t slot = batch->datagrams.count();
        if (i == 4) {  // already whole, like a handshake message
          std::memcpy(batch->datagrams.slot().data(), packet.data(), packet.size());
          batch->later[slot] = false;
          batch->datagrams.commit(packet.size());
        } else {
          auto size = session.frame(packet, 1280, batch->datagrams.slot(), batch->pending[slot]);
          ASSERT_TRUE(size);
          batch->later[slot] = true;
          batch->datagrams.commit(*size);
        }
        sent.push_back(std::move(packet));
      }
      worker.submit(batch);
    }
  }  // the worker sends everything handed over before it stops
  for (std::size_t n = 0; n < sent.size(); ++n) {
    std::vector<std::uint8_t> got(2048);
    const ssize_t size = ::recv(pair.receiver.get(), got.data(), got.size(), 0);
    ASSERT_GT(size, 0) << "datagram " << n;
    got.resize(static_cast<std::size_t>(size));
    if (n % 5 == 4) {
      EXPECT_EQ(got, sent[n]);
      continue;
    }
    auto message = parse_message(got);
    ASSERT_TRUE(message);
    auto* data = std::get_if<DataView>(&*message);
    ASSERT_NE(data, nullptr);
    std::vector<std::uint8_t> plain(data->encrypted.size());
    auto opened = peer.open(*data, plain);
    ASSERT_TRUE(opened) << "datagram " << n;
    plain.resize(sent[n].size());
    EXPECT_EQ(plain, sent[n]);
  }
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
