// TUN writes on the writer thread: runs of one flow merged where the device takes them.
#include "platform/net/tun_writer.h"

#include <unistd.h>

#include <cerrno>

namespace veskar::net {

TunWriter::TunWriter(int fd, bool vnet_header)
    : fd_(fd),
      vnet_header_(vnet_header),
      handoff_([this](Batch& batch) { write_out(batch); }, BatchHandoff<Batch>::AtStop::Drop) {}

bool TunWriter::write(std::span<const std::uint8_t> packet) {
  const std::span<const std::uint8_t> one[] = {packet};
  return write(one);
}

bool TunWriter::write(std::span<const std::span<const std::uint8_t>> packets) {
  return handoff_.add([&](Batch& queued) {
    bool all = true;
    for (const auto packet : packets) {
      if (queued.bytes.size() + packet.size() > kMaxQueued) {
        all = false;
        continue;
      }
      queued.bytes.insert(queued.bytes.end(), packet.begin(), packet.end());
      queued.lengths.push_back(packet.size());
    }
    return all;
  });
}

void TunWriter::write_out(Batch& batch) {
  std::size_t offset = 0;
  packets_.clear();
  for (const std::size_t length : batch.lengths) {
    packets_.emplace_back(batch.bytes.data() + offset, length);
    offset += length;
  }
  if (vnet_header_) {
    tun_coalescer::write_batch(fd_, packets_, scratch_);
    return;
  }
  // A packet the device refuses is lost like any other.
  for (const auto packet : packets_) {
    ssize_t n;
    do {
      n = ::write(fd_, packet.data(), packet.size());
    } while (n < 0 && errno == EINTR);
  }
}

}  // namespace veskar::net
