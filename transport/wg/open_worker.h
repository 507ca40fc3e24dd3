// Opens a WireGuard tunnel's received data messages on a thread of its own (or several), so that
// the session's thread only reads, checks and hands on packets: decryption overlaps with it. The
// session's thread reads datagrams into chunks and checks each data message with the engine
// (prepare_open); the worker authenticates and decrypts whole chunks in place (with several
// threads, several chunks at once); the session's thread takes the chunks back in the order they
// were handed over, so packets keep their order however the opening interleaves, and lets the
// engine take each message in (finish_open). Chunks are reused: nothing is allocated per datagram.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "transport/wg/messages.h"
#include "transport/wg/session.h"

namespace veskar::wg {

class OpenWorker {
 public:
  static constexpr std::size_t kChunks = 8;
  static constexpr std::size_t kSlots = 32;
  static constexpr std::size_t kSlotSize = 2048;
  // One thread keeps up with the session's thread; a second one cost more in wake-ups than it
  // gained.
  static constexpr std::size_t kThreads = 1;

  // Datagrams of one read. `prepared[i]` marks a data message (`views[i]`, pointing into
  // `bytes[i]`) to open with `pending[i]`; the others were dealt with when read. Once opened,
  // `opened[i]` holds the plaintext's size at kDataHeaderSize (nullopt: not authentic).
  struct Chunk {
    std::array<std::array<std::uint8_t, kSlotSize>, kSlots> bytes;
    std::array<std::size_t, kSlots> sizes{};
    std::array<bool, kSlots> prepared{};
    std::array<DataView, kSlots> views{};
    std::array<PendingOpen, kSlots> pending;
    std::array<std::optional<std::size_t>, kSlots> opened{};
    std::size_t count = 0;
    std::size_t next = 0;  // the taker's place while it hands the chunk's packets on
  };

  // `ready` runs on a worker thread when the oldest chunk is opened after front() found it still
  // being opened. `before_open` (tests) runs on the opening thread before each chunk.
  explicit OpenWorker(std::function<void()> ready, std::size_t threads = kThreads,
                      std::function<void(const Chunk&)> before_open = {});
  // Waits for the chunks being opened, wipes every key copy, then stops.
  ~OpenWorker();
  OpenWorker(const OpenWorker&) = delete;
  OpenWorker& operator=(const OpenWorker&) = delete;

  // A free chunk to read into, or null while all are handed over.
  Chunk* take();
  // Hands a chunk taken before over to be opened (an empty one goes back at once).
  void submit(Chunk* chunk);
  // The oldest chunk handed over, once opened; null when there is none or it is still being
  // opened (then `ready` runs once it is). With `help`, one no thread has started on yet is
  // opened here, on the caller's thread.
  Chunk* front(bool help);
  // Gives the chunk front() returned back, wiping its key copies.
  void release(Chunk* chunk);
  // Chunks handed over and not released yet.
  std::size_t in_flight() const;

 private:
  struct Entry {
    Chunk* chunk;
    bool claimed = false;
    bool opened = false;
  };
  void run();
  void open(Chunk& chunk);
  static void wipe(Chunk& chunk);

  std::function<void()> ready_;
  std::function<void(const Chunk&)> before_open_;
  std::array<std::unique_ptr<Chunk>, kChunks> chunks_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Chunk*> free_;
  std::deque<Entry> order_;    // handed over, not released: the order they are taken back in
  std::size_t unclaimed_ = 0;  // entries of order_ no thread opens yet
  bool ready_wanted_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace veskar::wg
