// Reads one HTTP/1.1 response from the bytes of a connection as they arrive: status line,
// headers, and a body framed by Content-Length, the chunked coding or the end of the connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veskar {

class HttpResponseReader {
 public:
  enum class State { incomplete, complete, bad, tooLarge };

  // Longest head (status line and headers) read, and longest trailer section.
  static constexpr std::size_t maxHeadBytes = 16 * 1024;
  // Longest chunk-size line (the size and any chunk extensions).
  static constexpr std::size_t maxChunkLineBytes = 1024;

  explicit HttpResponseReader(std::size_t maxBodyBytes) : maxBody_(maxBodyBytes) {}

  // Takes the next bytes; once the state is no longer incomplete, further bytes are ignored.
  State feed(std::string_view bytes);
  // The peer closed the connection: completes a body that runs to the end, anything else
  // unfinished is bad.
  State close();

  State state() const { return state_; }
  // Valid once complete.
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  enum class Phase { head, length, chunkSize, chunkData, chunkEnd, trailers, toClose, done };

  State step();
  // incomplete when the head was read (the body follows), bad or tooLarge otherwise.
  State readHead(std::string_view head);
  bool append(std::string_view bytes);

  std::size_t maxBody_;
  State state_ = State::incomplete;
  Phase phase_ = Phase::head;
  std::string pending_;  // bytes not yet consumed
  std::string body_;
  std::size_t remaining_ = 0;     // of the Content-Length body or the current chunk
  std::size_t trailerBytes_ = 0;  // of the trailer lines so far
  int status_ = 0;
};

}  // namespace veskar
