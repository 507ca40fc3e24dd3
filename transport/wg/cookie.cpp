// mac1/mac2, cookie replies (XChaCha20-Poly1305) and the handshake rate limiter.
#include "transport/wg/cookie.h"

#include <sodium.h>

#include <cstring>
#include <string_view>

namespace veskar::wg {
namespace {

// Computes and checks the two MACs that end a handshake message, and decides whether a received
// one is answered, dropped or met with a cookie. A sender keeps the mac1 it wrote, since a cookie
// reply opens only with it. The receiver derives cookies from a secret and the source, so it
// stores nothing per sender.
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";
constexpr auto kRateWindow = 1s;  // the limit counts handshakes per second

Bytes as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Bytes before_mac1(Bytes message) {
  return message.first(message.size() - kMac1FromEnd);
}
Bytes before_mac2(Bytes message) {
  return message.first(message.size() - kMac2FromEnd);
}

}  // namespace

MacKeys mac_keys_for(const PublicKey& public_key) {
  return {blake2s({as_bytes(kLabelMac1), public_key}),
          blake2s({as_bytes(kLabelCookie), public_key})};
}

Mac seal_macs(std::span<std::uint8_t> message, const MacKeys& receiver, const Mac* cookie) {
  const Mac mac1 = blake2s_mac(receiver.mac1, before_mac1(message));
  std::memcpy(message.data() + message.size() - kMac1FromEnd, mac1.data(), kMacSize);
  Mac mac2{};
  // mac1 must already be in place, because the bytes mac2 covers include it.
  if (cookie != nullptr) mac2 = blake2s_mac(*cookie, before_mac2(message));
  std::memcpy(message.data() + message.size() - kMac2FromEnd, mac2.data(), kMacSize);
  return mac1;
}

bool mac1_valid(Bytes message, const MacKeys& own) {
  const Mac expected = blake2s_mac(own.mac1, before_mac1(message));
  // The comparison takes the same time wherever the first difference lies, so timing does not tell
  // how many bytes match.
  return sodium_memcmp(expected.data(), message.data() + message.size() - kMac1FromEnd, kMacSize) ==
         0;
}

bool mac2_valid(Bytes message, const Mac& cookie) {
  const Mac expected = blake2s_mac(cookie, before_mac2(message));
  return sodium_memcmp(expected.data(), message.data() + message.size() - kMac2FromEnd, kMacSize) ==
         0;
}

std::optional<Mac> open_cookie_reply(const CookieReplyView& reply, const MacKeys& sender,
                                     const Mac& mac1_sent) {
  Mac cookie{};
  unsigned long long size = 0;
  // mac1_sent is the associated data, so a reply made for another message fails here.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          cookie.data(), &size, nullptr, reply.encrypted_cookie.data(),
          reply.encrypted_cookie.size(), mac1_sent.data(), mac1_sent.size(), reply.nonce.data(),
          sender.cookie.data()) != 0) {
    return std::nullopt;
  }
  return cookie;
}

RateLimiter::RateLimiter(const PublicKey& own_public, std::uint32_t limit, RandomFill random)
    : own_(mac_keys_for(own_public)), limit_(limit), random_(std::move(random)) {}

RateLimiter::Verdict RateLimiter::check(Bytes message, Bytes source, Instant now) {
  // Messages with a bad mac1 are not counted and cannot use up the limit.
  if (!mac1_valid(message, own_)) return Verdict::Drop;
  // A time before the window's start also opens a new window, or the old count would stay in force
  // until the clock caught up.
  if (now - window_start_ >= kRateWindow || now < window_start_) {
    window_start_ = now;
    count_ = 0;
  }
  // With limit 1, the first message of a window passes and the second needs a valid mac2.
  if (++count_ <= limit_) return Verdict::Accept;
  return mac2_valid(message, cookie_for(source, now)) ? Verdict::Accept : Verdict::SendCookie;
}

Mac RateLimiter::cookie_for(Bytes source, Instant now) {
  // Replacing the secret invalidates the cookies made from the old one.
  if (!secret_born_ || now - *secret_born_ >= kCookieLifetime) {
    random_(secret_.mutable_bytes());
    secret_born_ = now;
  }
  return blake2s_mac(secret_.reveal(), source);
}

void RateLimiter::write_cookie_reply(Bytes message, std::uint32_t receiver, Bytes source,
                                     Instant now, std::span<std::uint8_t, kCookieReplySize> out) {
  const Mac cookie = cookie_for(source, now);
  store_header(out.data(), MessageType::CookieReply);
  store_le32(out.data() + 4, receiver);
  // The 24-byte nonce fills bytes 8 to 31, so the sealed cookie starts at 32.
  random_(out.subspan(8, kCookieNonceSize));
  const std::uint8_t* mac1 = message.data() + message.size() - kMac1FromEnd;
  unsigned long long size = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 32, &size, cookie.data(), cookie.size(),
                                             mac1, kMacSize, nullptr, out.data() + 8,
                                             own_.cookie.data());
}

}  // namespace veskar::wg
