// Incremental HTTP/1.1 response reading for the token client.
#include "extension/http_response_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace veskar {
namespace {

// Parses a response piece by piece. feed adds bytes to pending_, and step runs the phases over
// them until one lacks input or the result is settled, then drops what was used. readHead checks
// the head and picks the phase that frames the body, while close settles a body that runs to the
// end of the connection. The text views point into pending_, so it must not change before the
// erase at the end of step. Once state_ has left incomplete, feed and close just return it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char may hold, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Accepts the text only if all of it is digits of the base: "5x" stops early, "-1" has a sign that
// an unsigned value does not take, and a number too large sets ec. All of these, and empty text,
// give none.
std::optional<std::size_t> number(std::string_view text, int base) {
  std::size_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

HttpResponseReader::State HttpResponseReader::feed(std::string_view bytes) {
  if (state_ != State::incomplete) return state_;
  pending_.append(bytes);
  return state_ = step();
}

HttpResponseReader::State HttpResponseReader::close() {
  if (state_ != State::incomplete) return state_;
  // Earlier feeds have already moved such a body into body_, so only the state is left to change.
  if (phase_ == Phase::toClose) {
    phase_ = Phase::done;
    return state_ = State::complete;
  }
  return state_ = State::bad;
}

bool HttpResponseReader::append(std::string_view bytes) {
  // A body of exactly maxBody_ bytes still fits.
  if (body_.size() + bytes.size() > maxBody_) return false;
  body_.append(bytes);
  return true;
}

HttpResponseReader::State HttpResponseReader::step() {
  std::size_t used = 0;
  State result = State::incomplete;
  // The next line without its CRLF; none while it is incomplete, or (bad) once it is longer than
  // `limit`, so that a peer cannot have an endless line buffered.
  auto line = [&](std::size_t limit) -> std::optional<std::string_view> {
    const auto end = pending_.find("\r\n", used);
    if (end == std::string::npos) {
      // One byte more may be the CR of a line just at the limit.
      if (pending_.size() - used > limit + 1) result = State::bad;
      return std::nullopt;
    }
    if (end - used > limit) {
      result = State::bad;
      return std::nullopt;
    }
    std::string_view text(pending_.data() + used, end - used);
    used = end + 2;
    return text;
  };
  // Goes round again as long as a phase moved on, so one feed can carry several phases. A phase
  // short of bytes leaves progress false and ends the loop until the next feed.
  for (bool progress = true; progress && result == State::incomplete;) {
    progress = false;
    switch (phase_) {
      case Phase::head: {
        const auto end = pending_.find("\r\n\r\n", used);
        if (end == std::string::npos) {
          if (pending_.size() - used > maxHeadBytes) result = State::bad;
          break;
        }
        result =
            end - used > maxHeadBytes ? State::bad : readHead({pending_.data() + used, end - used});
        if (result != State::incomplete) break;
        used = end + 4;
        // After an interim answer phase_ is still head, so the next pass looks for the real head
        // right behind it.
        progress = true;
        break;
      }
      case Phase::length:
      case Phase::chunkData: {
        // Up to the rest of a fixed-length body or of a chunk.
        const std::size_t n = std::min(remaining_, pending_.size() - used);
        if (!append({pending_.data() + used, n})) {
          result = State::tooLarge;
          break;
        }
        used += n;
        remaining_ -= n;
        if (remaining_ == 0) phase_ = phase_ == Phase::length ? Phase::done : Phase::chunkEnd;
        // With 5 bytes left and 3 pending, this pass takes 3 and leaves 2; the next takes 0 and
        // the loop stops to wait.
        progress = n > 0 || remaining_ == 0;
        break;
      }
      case Phase::chunkSize: {
        const auto text = line(maxChunkLineBytes);
        if (!text) break;
        // Extensions are cut off before parsing: "3;x=y" gives 3, and "A" gives 10 in base 16.
        const auto size = number(trim(text->substr(0, text->find(';'))), 16);
        if (!size) {
          result = State::bad;
          break;
        }
        // Refuses one oversized chunk before its data arrives; the sum of several chunks is
        // checked in append.
        if (*size > maxBody_) {
          result = State::tooLarge;
          break;
        }
        remaining_ = *size;
        phase_ = *size == 0 ? Phase::trailers : Phase::chunkData;
        progress = true;
        break;
      }
      case Phase::chunkEnd: {
        // With limit 0, only a CRLF directly after the chunk data is accepted.
        const auto text = line(0);
        if (!text) break;
        if (!text->empty()) {
          result = State::bad;
          break;
        }
        phase_ = Phase::chunkSize;
        progress = true;
        break;
      }
      case Phase::trailers: {
        // Cannot wrap below zero, because a total over maxHeadBytes ends the reading just below.
        const auto text = line(maxHeadBytes - trailerBytes_);
        if (!text) break;
        trailerBytes_ += text->size() + 2;
        if (trailerBytes_ > maxHeadBytes) {
          result = State::bad;
          break;
        }
        if (text->empty()) phase_ = Phase::done;
        progress = true;
        break;
      }
      case Phase::toClose: {
        if (!append({pending_.data() + used, pending_.size() - used})) {
          result = State::tooLarge;
          break;
        }
        used = pending_.size();
        // Leaves progress false: only more bytes or close can take this phase further.
        break;
      }
      case Phase::done:
        break;
    }
    // Bytes behind the end of the response stay unread, since later feeds return at once.
    if (phase_ == Phase::done && result == State::incomplete) result = State::complete;
  }
  pending_.erase(0, used);
  return result;
}

HttpResponseReader::State HttpResponseReader::readHead(std::string_view head) {
  const auto lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  // "HTTP/1.x SSS reason"
  if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1." || statusLine[8] != ' ' ||
      (statusLine.size() > 12 && statusLine[12] != ' ')) {
    return State::bad;
  }
  const auto code = number(statusLine.substr(9, 3), 10);
  if (!code || *code < 100) return State::bad;
  const int status = static_cast<int>(*code);

  std::optional<std::size_t> length;
  bool chunked = false;
  // A head with a status line alone has no fields to walk through.
  std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return State::bad;
    const auto name = field.substr(0, colon);
    const auto value = trim(field.substr(colon + 1));
    if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      // The last coding frames the body; only chunked can be read here.
      const auto last =
          trim(value.substr(value.rfind(',') == std::string_view::npos ? 0 : value.rfind(',') + 1));
      if (!equalsIgnoringCase(last, "chunked")) return State::bad;
      chunked = true;
    } else if (equalsIgnoringCase(name, "Content-Length")) {
      const auto n = number(value, 10);
      // A repeated length is accepted if it is equal; two different ones would leave the end of
      // the body undecided.
      if (!n || (length && *length != *n)) return State::bad;
      length = n;
    }
  }

  // An interim answer (100 Continue and the like) is followed by the real one.
  if (status < 200 && status != 101) return State::incomplete;
  // After a switch the connection speaks another protocol, so no HTTP answer can be read from it.
  if (status == 101) return State::bad;
  status_ = status;
  // These statuses have no body, whatever length the headers name.
  if (status == 204 || status == 304) {
    phase_ = Phase::done;
  } else if (chunked) {
    // Tested before length, so a Content-Length next to chunked has no effect.
    phase_ = Phase::chunkSize;
  } else if (length) {
    if (*length > maxBody_) return State::tooLarge;
    remaining_ = *length;
    phase_ = *length == 0 ? Phase::done : Phase::length;
  } else {
    phase_ = Phase::toClose;
  }
  return State::incomplete;
}

}  // namespace veskar
