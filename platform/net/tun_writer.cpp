// TUN writes handed to a thread in batches: one lock per batch handed on, a wake only when the
// thread sleeps, and no allocation once the two batch buffers have grown.
#include "platform/net/tun_writer.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/net/tun_coalescer.h"

namespace veskar::net {

TunWriter::TunWriter(int fd, bool vnet_header)
    : fd_(fd), vnet_header_(vnet_header), thread_([this] { run(); }) {}

TunWriter::~TunWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_one();
  thread_.join();
}

bool TunWriter::queue(std::span<const std::uint8_t> packet) {
  if (stopping_ || queued_.bytes.size() + packet.size() > kMaxQueued) return false;
  queued_.bytes.insert(queued_.bytes.end(), packet.begin(), packet.end());
  queued_.lengths.push_back(packet.size());
  return true;
}

bool TunWriter::write(std::span<const std::uint8_t> packet) {
  const std::span<const std::uint8_t> one[] = {packet};
  return write(one);
}

bool TunWriter::write(std::span<const std::span<const std::uint8_t>> packets) {
  bool all = true;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto packet : packets) all = queue(packet) && all;
    wake = !queued_.lengths.empty() && std::exchange(waiting_, false);
  }
  if (wake) ready_.notify_one();
  return all;
}

void TunWriter::run() {
  Batch batch;
  std::vector<std::span<const std::uint8_t>> packets;
  tun_coalescer::Scratch scratch;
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
      tun_coalescer::write_batch(fd_, packets, scratch);
      continue;
    }
    // A packet the device refuses is lost like any other.
    for (const auto packet : packets) {
      ssize_t n;
      do {
        n = ::write(fd_, packet.data(), packet.size());
      } while (n < 0 && errno == EINTR);
    }
  }
}

}  // namespace veskar::net
