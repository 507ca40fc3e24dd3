// The sending thread: each run leaves as one segmentation-offload send where the kernel has it.
#include "transport/quic/send_thread.h"

#include "transport/quic/udp_batch.h"

namespace veskar::quic {

// Packs runs back to back into one byte buffer as callers queue them, then walks the run list on
// the handoff's thread to cut that buffer up again.
SendThread::SendThread(int fd)
    : fd_(fd),
      handoff_([this](Batch& batch) { send_out(batch); }, BatchHandoff<Batch>::AtStop::Finish) {}

bool SendThread::send(const Endpoint& to, std::span<const std::uint8_t> bytes,
                      std::size_t segment) {
  return handoff_.add([&](Batch& queued) {
    // Tested before anything is appended, so a refused run leaves bytes and runs in step.
    if (queued.bytes.size() + bytes.size() > kMaxQueued) return false;
    queued.bytes.insert(queued.bytes.end(), bytes.begin(), bytes.end());
    queued.runs.push_back({to, bytes.size(), segment});
    return true;
  });
}

void SendThread::send_out(const Batch& batch) {
  std::size_t offset = 0;
  for (const Run& run : batch.runs) {
    send_segments(fd_, &run.to, {batch.bytes.data() + offset, run.length}, run.segment,
                  segmentation_);
    // Advances whatever became of the send, or later runs would start at the wrong byte.
    offset += run.length;
  }
}

}  // namespace veskar::quic
