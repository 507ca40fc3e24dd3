// TUN writes handed to a thread in batches: one lock per packet, no allocation once the two
// batch buffers have grown.
#include "lab/relay/tun_writer.h"

#include <unistd.h>

#include <utility>

#include "lab/tun.h"
#include "platform/net/tun_coalescer.h"

namespace veskar::lab {

TunWriter::TunWriter(int fd)
    : fd_(fd), vnet_header_(has_vnet_header(fd)), thread_([this] { run(); }) {}

TunWriter::~TunWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_one();
  thread_.join();
}

bool TunWriter::write(std::span<const std::uint8_t> packet) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queued_.bytes.size() + packet.size() > kMaxQueued) return false;
    queued_.bytes.insert(queued_.bytes.end(), packet.begin(), packet.end());
    queued_.lengths.push_back(packet.size());
    wake = std::exchange(waiting_, false);
  }
  if (wake) ready_.notify_one();
  return true;
}

void TunWriter::run() {
  Batch batch;
  std::vector<std::span<const std::uint8_t>> packets;
  net::tun_coalescer::Scratch scratch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      batch.bytes.clear();
      batch.lengths.clear();
      while (queued_.lengths.empty() && !stopping_) {
        waiting_ = true;
        ready_.wait(lock);
      }
      if (stopping_) return;
      std::swap(batch, queued_);
    }
    std::size_t offset = 0;
    packets.clear();
    for (const std::size_t length : batch.lengths) {
      packets.emplace_back(batch.bytes.data() + offset, length);
      offset += length;
    }
    if (vnet_header_) {
      net::tun_coalescer::write_batch(fd_, packets, scratch);
      continue;
    }
    // A packet the device refuses is lost like any other.
    for (const auto packet : packets) (void)::write(fd_, packet.data(), packet.size());
  }
}

}  // namespace veskar::lab
