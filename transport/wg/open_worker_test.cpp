#include "transport/wg/open_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/testing/wait.h"
#include "transport/wg/testing/session_keys.h"

namespace veskar::wg {
namespace {

std::vector<std::uint8_t> numbered_packet(std::uint64_t n) {
  return std::vector<std::uint8_t>(100 + n % 50, static_cast<std::uint8_t>(n));
}

bool all_zero(const SecretKey& key) {
  return std::all_of(key.reveal().begin(), key.reveal().end(), [](auto b) { return b == 0; });
}

// Chunks handed over in order are opened on two threads, the first one held back until the
// other thread has opened the next and started on the third: the taker still gets them back
// oldest first, each message opened (a forged one not), and every key copy wiped on release.
TEST(OpenWorker, OpensOnSeveralThreadsAndGivesChunksBackInOrder) {
  constexpr std::size_t kChunks = 4;
  constexpr std::size_t kPerChunk = 5;
  constexpr std::uint64_t kForged = kPerChunk + 3;
  const Instant now = Clock::now();
  Session sender(test_session_keys(1, 2), now, true);
  Session receiver(test_session_keys(2, 1), now, false);

  std::mutex mutex;
  std::condition_variable let_go;
  bool first_may_go = false;
  std::atomic<bool> third_started{false};
  std::atomic<int> ready{0};
  OpenWorker worker([&] { ++ready; }, 2,
                    [&](const OpenWorker::Chunk& chunk) {
                      if (chunk.views[0].counter == 0) {
                        std::unique_lock lock(mutex);
                        let_go.wait_for(lock, std::chrono::seconds(10),
                                        [&] { return first_may_go; });
                      }
                      if (chunk.views[0].counter == 2 * kPerChunk) third_started = true;
                    });

  for (std::size_t c = 0; c < kChunks; ++c) {
    auto* chunk = worker.take();
    ASSERT_NE(chunk, nullptr);
    chunk->count = kPerChunk;
    for (std::size_t i = 0; i < kPerChunk; ++i) {
      auto size = sender.seal(numbered_packet(c * kPerChunk + i), 1280, chunk->bytes[i]);
      ASSERT_TRUE(size);
      chunk->sizes[i] = *size;
      if (c * kPerChunk + i == kForged) chunk->bytes[i][*size - 1] ^= 1;
      auto message = parse_message(std::span(chunk->bytes[i]).first(*size));
      ASSERT_TRUE(message);
      chunk->views[i] = std::get<DataView>(*message);
      chunk->prepared[i] = receiver.prepare_open(chunk->views[i], chunk->pending[i]);
      ASSERT_TRUE(chunk->prepared[i]);
    }
    worker.submit(chunk);
  }
  EXPECT_EQ(worker.in_flight(), kChunks);

  // The second chunk is opened, the first is not: nothing may come back yet, and the taker may
  // not open anything out of turn either.
  ASSERT_TRUE(testing::wait_for([&] { return third_started.load(); }));
  EXPECT_EQ(worker.front(true), nullptr);
  {
    std::lock_guard lock(mutex);
    first_may_go = true;
  }
  let_go.notify_all();
  ASSERT_TRUE(testing::wait_for([&] { return ready > 0; })) << "the taker is told";

  for (std::size_t c = 0; c < kChunks; ++c) {
    OpenWorker::Chunk* chunk = nullptr;
    ASSERT_TRUE(testing::wait_for([&] { return (chunk = worker.front(false)) != nullptr; }));
    ASSERT_EQ(chunk->count, kPerChunk);
    for (std::size_t i = 0; i < kPerChunk; ++i) {
      const std::uint64_t n = c * kPerChunk + i;
      EXPECT_EQ(chunk->views[i].counter, n) << "chunk " << c;
      if (n == kForged) {
        EXPECT_FALSE(chunk->opened[i]);
        continue;
      }
      ASSERT_TRUE(chunk->opened[i]) << n;
      const auto want = numbered_packet(n);
      ASSERT_GE(*chunk->opened[i], want.size());
      EXPECT_TRUE(std::equal(want.begin(), want.end(), chunk->bytes[i].begin() + kDataHeaderSize));
    }
    worker.release(chunk);
    for (std::size_t i = 0; i < kPerChunk; ++i) EXPECT_TRUE(all_zero(chunk->pending[i].key));
  }
  EXPECT_EQ(worker.front(true), nullptr);
  EXPECT_EQ(worker.in_flight(), 0u);
}

}  // namespace
}  // namespace veskar::wg
