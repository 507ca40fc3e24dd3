// The controller's token pool: FIFO for spending, LIFO for taking back; removed entries wiped.
#include "core/token_pool.h"

#include <limits>

#include "platform/text.h"

namespace veskar {

void TokenPool::push_access_tokens(std::vector<std::string>& tokens) {
  for (std::string& token : tokens) {
    std::string_view trimmed = trim_whitespace(token);
    // The trimmed view points into `token`, so the entry must be copied before the wipe below.
    if (!trimmed.empty()) entries_.emplace_back(trimmed);
    secure_clear(token);
  }
}

std::vector<StoredToken> TokenPool::take_stored_tokens(std::uint32_t max) {
  std::vector<StoredToken> taken;
  // Only decodable tokens count towards `max`: with t1, junk, t2 and a max of 2, t2 is taken, junk
  // dropped and t1 taken.
  while (!entries_.empty() && taken.size() < max) {
    SecretString entry = std::move(entries_.back());
    entries_.pop_back();
    if (auto token = auth::decode_header(entry.reveal())) {
      taken.push_back(StoredToken{SecretString(entry.reveal()), token->key_id});
    }
    // `entry` wipes itself here.
  }
  return taken;
}

std::optional<SecretString> TokenPool::take_front() {
  if (entries_.empty()) return std::nullopt;
  SecretString front = std::move(entries_.front());
  entries_.pop_front();
  return front;
}

std::uint32_t TokenPool::count() const {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Without the cap, a pool of 4294967296 entries would be reported as 0.
  return entries_.size() > kMax ? kMax : static_cast<std::uint32_t>(entries_.size());
}

}  // namespace veskar
