// One direction of a byte stream between two TCP sockets, moved through a kernel pipe with
// splice(2): the bytes never enter this process, which only waits for the sockets to be ready.
// Back-pressure: reading holds off while the pipe holds more than a limit, until it falls to a
// lower one.
#pragma once

#include <asio.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>

#include "platform/unique_fd.h"

namespace veskar::flow {

class SplicePump : public std::enable_shared_from_this<SplicePump> {
 public:
  struct Limits {
    std::size_t pipe = 262144;        // bytes the pipe may hold (where the system allows)
    std::size_t chunk = 262144;       // most bytes read at once
    std::size_t pauseAbove = 262144;  // reading stops while more bytes than this wait
    std::size_t resumeAtOrBelow = 0;  // and starts again at this many or fewer
    bool oneChunkAtATime = false;     // read again only once the last chunk was written
  };
  enum class Side { read, write };
  struct Events {
    std::function<void()> ended;                        // the source ended; all was written
    std::function<void(Side, std::error_code)> failed;  // reading or writing failed
  };

  // Fails only when no pipe can be made. The sockets must outlive the pump's work: `events`
  // usually holds their owner, and is let go once the pump ends, fails or is stopped.
  static std::error_code make(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, Limits limits,
                              Events events, std::shared_ptr<SplicePump>& out);
  // On the sockets' executor.
  void start();
  // No event after this; pending waits end when the sockets close.
  void stop();
  // Bytes waiting in the pipe.
  std::size_t held() const { return held_; }

  SplicePump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, Limits limits, Events events,
             UniqueFd pipeRead, UniqueFd pipeWrite, std::size_t capacity);

 private:
  void step();
  void waitRead();
  void waitWrite();
  void fail(Side side, std::error_code error);

  asio::ip::tcp::socket& from_;
  asio::ip::tcp::socket& to_;
  Limits limits_;
  Events events_;
  UniqueFd pipeRead_, pipeWrite_;
  std::size_t capacity_;
  std::size_t held_ = 0;
  bool waitingRead_ = false;
  bool waitingWrite_ = false;
  bool paused_ = false;
  bool sourceEnded_ = false;
  bool stopped_ = false;
};

}  // namespace veskar::flow
