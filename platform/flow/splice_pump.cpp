// Socket to pipe to socket.
#include "platform/flow/splice_pump.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace veskar::flow {

namespace {

// Copies one socket into another as a loop that runs until it would have to wait. make() builds
// the pipe and the pump, start() enters step(), and step() first empties the pipe into the target,
// then refills it from the source. When the target blocks, or the source does with the pipe empty,
// a wait is registered whose handler keeps the pump alive and calls step() again. held_ counts the
// bytes in the pipe and decides both pausing and the end. No lock guards this state, so calls and
// handlers must not overlap.
struct Moved {
  std::size_t bytes = 0;
  bool wouldBlock = false;
  std::error_code error;
};

Moved splice_once(int in, int out, std::size_t most) {
  Moved m;
  for (;;) {
    ssize_t n = ::splice(in, nullptr, out, nullptr, most, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      m.wouldBlock = true;
    } else if (n < 0) {
      m.error = std::error_code(errno, std::generic_category());
    } else {
      m.bytes = static_cast<std::size_t>(n);
    }
    return m;
  }
}

}  // namespace

std::error_code SplicePump::make(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                                 Limits limits, Events events, std::shared_ptr<SplicePump>& out) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {errno, std::generic_category()};
  UniqueFd read(fds[0]), write(fds[1]);
  // Beyond the unprivileged limit only with CAP_SYS_RESOURCE; what the pipe has is what counts.
  (void)::fcntl(write.get(), F_SETPIPE_SZ, static_cast<int>(limits.pipe));
  int size = ::fcntl(write.get(), F_GETPIPE_SZ);
  if (size <= 0) return {errno, std::generic_category()};
  // splice(2) waits on a blocking socket whatever its flags say.
  std::error_code ec;
  from.native_non_blocking(true, ec);
  if (!ec) to.native_non_blocking(true, ec);
  if (ec) return ec;
  out = std::make_shared<SplicePump>(from, to, limits, std::move(events), std::move(read),
                                     std::move(write), static_cast<std::size_t>(size));
  return {};
}

SplicePump::SplicePump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, Limits limits,
                       Events events, UniqueFd pipeRead, UniqueFd pipeWrite, std::size_t capacity)
    : from_(from),
      to_(to),
      limits_(limits),
      events_(std::move(events)),
      pipeRead_(std::move(pipeRead)),
      pipeWrite_(std::move(pipeWrite)),
      capacity_(capacity) {}

// Works at once on the caller's stack, so ended or failed may run before this returns.
void SplicePump::start() {
  step();
}

void SplicePump::stop() {
  stopped_ = true;
  events_ = {};
}

void SplicePump::fail(Side side, std::error_code error) {
  // Taken out first because stop() clears events_; otherwise no failure would be reported.
  auto failed = std::move(events_.failed);
  stop();
  if (failed) failed(side, error);
}

void SplicePump::step() {
  for (;;) {
    if (stopped_) return;
    if (held_ > 0 && !waitingWrite_) {
      while (held_ > 0) {
        auto m = splice_once(pipeRead_.get(), to_.native_handle(), held_);
        if (m.error) return fail(Side::write, m.error);
        if (m.wouldBlock) {
          waitWrite();
          break;
        }
        held_ -= m.bytes;
      }
    }
    // With pauseAbove 100 and resumeAtOrBelow 20, 150 held bytes pause reading, 60 keep it paused
    // and 20 let it go on.
    if (paused_ && held_ <= limits_.resumeAtOrBelow) paused_ = false;
    if (sourceEnded_) {
      if (held_ == 0) {
        auto ended = std::move(events_.ended);
        stop();
        if (ended) ended();
      }
      return;
    }
    if (held_ > limits_.pauseAbove) paused_ = true;
    // Held bytes at this point mean a write wait is pending, and waitingRead_ means a read wait
    // is, so a handler will come back to step() after this return.
    if (paused_ || waitingRead_ || (limits_.oneChunkAtATime && held_ > 0)) return;
    std::size_t room = capacity_ - std::min(held_, capacity_);
    // A full pipe reads on once the writing side made room.
    if (room == 0) return;
    auto m = splice_once(from_.native_handle(), pipeWrite_.get(), std::min(room, limits_.chunk));
    if (m.error) return fail(Side::read, m.error);
    if (m.wouldBlock) {
      // With bytes held the pipe itself may be out of room (it counts pages, not bytes); the
      // next write makes some. Empty, it is the socket that has nothing yet.
      if (held_ == 0) waitRead();
      return;
    }
    // Zero bytes without an error is the end of the stream. The pipe may still hold data, so the
    // loop goes round and ended waits until held_ is 0.
    if (m.bytes == 0) sourceEnded_ = true;
    held_ += m.bytes;
  }
}

void SplicePump::waitRead() {
  waitingRead_ = true;
  from_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](std::error_code ec) {
    // Cleared before step(), which would otherwise take the wait as still pending and not read.
    self->waitingRead_ = false;
    if (self->stopped_) return;
    if (ec) return self->fail(Side::read, ec);
    self->step();
  });
}

void SplicePump::waitWrite() {
  waitingWrite_ = true;
  to_.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](std::error_code ec) {
    self->waitingWrite_ = false;
    if (self->stopped_) return;
    if (ec) return self->fail(Side::write, ec);
    self->step();
  });
}

}  // namespace veskar::flow
