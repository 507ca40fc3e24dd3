// Token cache scan, take and deposit.
#include "shared/token_cache.h"

#include <algorithm>
#include <cstdio>

#include "platform/random.h"
#include "shared/json_fields.h"

namespace veskar {

using json_fields::json;

namespace {
// First part of every label: the label format's version.
constexpr std::string_view kLabelVersion = "v1";
}  // namespace

std::vector<IssuerKeyInfo> IssuerKeyInfo::parse(const std::optional<Bytes>& bytes) {
  if (!bytes) return {};
  json j = json_fields::parse(*bytes);
  if (!j.is_array()) return {};
  // A full pass before collecting: one element that is not an object rejects the whole list, so a
  // valid key followed by 3 gives no keys at all.
  for (const auto& item : j) {
    if (!item.is_object()) return {};
  }
  std::vector<IssuerKeyInfo> out;
  for (const auto& item : j) {
    auto id = item.find("key_id");
    auto notAfter = item.find("not_after");
    if (id == item.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    if (notAfter == item.end() || !notAfter->is_number()) continue;
    std::uint64_t value;
    // Whole numbers take the exact path first, because a double rounds integers above 2^53.
    if (auto exact = json_fields::as_u64(*notAfter)) {
      value = *exact;
    } else {
      // A negative or fractional number still counts; it converts as a 64-bit value would.
      double d = notAfter->get<double>();
      // Clamped because converting an out-of-range double to an integer is undefined: -5 gives 0,
      // 1.5 gives 1 and 1e30 gives UINT64_MAX. The literal rounds to 2^64 as a double, hence >=
      // and not >.
      value = d <= 0 ? 0 : d >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(d);
    }
    out.push_back({id->get<std::string>(), value});
  }
  return out;
}

std::optional<TokenCache::Label> TokenCache::Label::parse(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    // For the last part dot is npos, which substr takes as "to the end". Empty parts are kept, so
    // "v1..k1.X" still counts as four parts and is refused below for its empty second one.
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4 || parts[0] != kLabelVersion || parts[1].empty() || parts[2].empty() ||
      parts[3].empty()) {
    return std::nullopt;
  }
  return Label{std::string(parts[1]), std::string(parts[2]), std::string(parts[3])};
}

std::string TokenCache::Label::text() const {
  return std::string(kLabelVersion) + "." + newestKeyId + "." + keyId + "." + id;
}

bool TokenCache::isUsable(std::string_view keyId, const std::vector<IssuerKeyInfo>& keys,
                          Date now) {
  // The first entry with this id decides if the list holds duplicates.
  auto it = std::find_if(keys.begin(), keys.end(),
                         [&](const IssuerKeyInfo& k) { return k.keyId == keyId; });
  if (it == keys.end()) return false;
  // The comparison is strict: with now at 1000, a key ending at 4600 is unusable and one ending at
  // 4601 is usable.
  return static_cast<double>(it->notAfter) > now.secondsSince1970() + expiryMargin;
}

std::vector<std::string> TokenCache::usableLabels(const std::vector<IssuerKeyInfo>& keys,
                                                  Date now) {
  auto labels = backend_->labels();
  // Without keys the scan stops before it deletes anything, so a missing key list does not cost
  // the stored tokens.
  if (labels.empty() || keys.empty()) return {};
  // The order matters to the callers: take uses the lowest labels first, and deposit takes back
  // the highest ones when there are too many.
  std::sort(labels.begin(), labels.end());
  const std::string& newest = keys.front().keyId;
  std::vector<std::string> usable;
  for (const auto& text : labels) {
    auto label = Label::parse(text);
    if (!label) {
      // Here claim serves as a plain delete; its result does not matter, since the item is gone
      // even if another user removed it first.
      backend_->claim(text);
      continue;
    }
    // One label with a different newest key is enough to empty the store, including items already
    // collected in usable, so the result must be empty too.
    if (label->newestKeyId != newest) {
      // The issuer rotated its keys since these were stored.
      backend_->removeAll();
      return {};
    }
    if (isUsable(label->keyId, keys, now)) {
      usable.push_back(text);
    } else {
      backend_->claim(text);
    }
  }
  return usable;
}

std::vector<SecretString> TokenCache::take(std::size_t max, const std::vector<IssuerKeyInfo>& keys,
                                           Date now) {
  std::vector<SecretString> out;
  for (const auto& label : usableLabels(keys, now)) {
    if (out.size() >= max) break;
    // Read before claiming, because the claim removes the item and its bytes with it. An item that
    // vanished since the scan is skipped and does not count towards max.
    auto bytes = backend_->ready(label);
    if (!bytes) continue;
    if (!backend_->claim(label)) continue;  // another user took it
    std::string text = utf8_lossy(bytes->reveal());
    if (!text.empty()) out.emplace_back(std::move(text));
    // A moved-from string can still hold a short text in its own buffer, so it is wiped as well.
    secure_clear(text);
  }
  return out;
}

std::vector<StoredToken> TokenCache::deposit(std::vector<StoredToken> tokens,
                                             const std::vector<IssuerKeyInfo>& keys, Date now) {
  if (keys.empty()) return tokens;
  std::size_t used = usableLabels(keys, now).size();
  // The sizes are unsigned, so the check for a full store keeps 3 - 4 from wrapping round to a
  // huge room.
  std::size_t room = used >= capacity ? 0 : capacity - used;
  std::vector<StoredToken> returned;
  for (auto& token : tokens) {
    bool stored = false;
    if (room >= 1 && !token.header_value.empty() && isUsable(token.key_id, keys, now)) {
      // Recording the current newest key lets a later scan notice a rotation; the random id keeps
      // apart tokens signed by the same key.
      Label label{keys.front().keyId, token.key_id, random_uuid()};
      auto header = token.header_value.reveal();
      stored = backend_->add(
          label.text(),
          std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
      // Room shrinks only after a successful add, so a failed one leaves its place to the next
      // token.
      if (stored) --room;
    }
    if (!stored) returned.push_back(std::move(token));
  }
  // Scan again, since another user of the store may have added tokens after the first scan. If two
  // users each see one token and add two, five are stored, and the labels at indexes 3 and 4 are
  // taken back.
  auto usable = usableLabels(keys, now);
  for (std::size_t i = capacity; i < usable.size(); ++i) {
    auto bytes = backend_->ready(usable[i]);
    // Only the caller that wins the claim returns the token, so two users do not both end up
    // holding it.
    if (!bytes || !backend_->claim(usable[i])) continue;
    auto label = Label::parse(usable[i]);
    std::string text = utf8_lossy(bytes->reveal());
    returned.push_back({SecretString(text), label ? label->keyId : std::string()});
    secure_clear(text);
  }
  return returned;
}

// Runs the pruning scan, so asking can delete items. With no keys the scan yields nothing and the
// answer is the full capacity.
std::size_t TokenCache::wanted(const std::vector<IssuerKeyInfo>& keys, Date now) {
  std::size_t used = usableLabels(keys, now).size();
  return used >= capacity ? 0 : capacity - used;
}

std::size_t TokenCache::usableCount(const std::vector<IssuerKeyInfo>& keys, Date now) {
  return usableLabels(keys, now).size();
}

std::string random_uuid() {
  std::uint8_t b[16];
  random_bytes(b);
  // Only the marker bits change: 0xAB in b[6] becomes 0x4B, and 0xFF in b[8] becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // 32 hex digits, 4 hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint8_t c = bytes[i];
    // Stays 0 for a stray continuation byte or a lead byte from 0xF8 up, which then becomes one
    // replacement.
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= bytes.size();
    // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
    // 4. E2 82 AC starts as 0x02, grows to 0x82 and ends as 0x20AC.
    std::uint32_t cp = len ? c & (0x7F >> len) : 0;
    // Count the continuation bytes that fit, so a bad sequence is replaced as one unit.
    std::size_t taken = 1;
    for (std::size_t k = 1; len && k < len && i + k < bytes.size(); ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (bytes[i + k] & 0x3F);
      ++taken;
    }
    // Refuses overlong forms, surrogates and values past the Unicode range. Only the lead byte is
    // consumed, so C0 80 gives two replacements: one for C0 and one for the 80 that is then read
    // on its own.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
      ok = false;
      taken = 1;
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(&bytes[i]), len);
      i += len;
    } else {
      out.append(kReplacement);
      i += taken;
    }
  }
  return out;
}

}  // namespace veskar
