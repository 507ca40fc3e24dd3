// The controller's pool of access-token header values: the host adds at the back, a race with a
// MASQUE endpoint spends the front (oldest), the host takes spare ones back from the back.
// Not thread-safe: the controller guards it with its state lock.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/core_interface.h"
#include "core/token_header.h"
#include "platform/secret.h"

namespace veskar {

class TokenPool {
 public:
  // Trims each string (Unicode white space), drops empty ones, appends the rest; every given
  // string is wiped.
  void push_access_tokens(std::vector<std::string>& tokens);
  // Up to `max` decodable tokens from the back, newest first; undecodable entries removed on the
  // way are dropped for good. Removed storage is zeroed.
  std::vector<StoredToken> take_stored_tokens(std::uint32_t max);
  // The oldest entry, removed; the pool does not test what it hands out.
  std::optional<SecretString> take_front();
  // Entries including undecodable ones, capped at 4294967295.
  std::uint32_t count() const;

 private:
  std::deque<SecretString> entries_;
};

}  // namespace veskar
