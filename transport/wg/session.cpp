// ChaCha20-Poly1305 transport data with 64-bit counters as nonces.
#include "transport/wg/session.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace veskar::wg {
namespace {

constexpr std::size_t kPadding = 16;  // plaintexts are padded to a multiple of this (paper 5.4.6)

// Writes four zero bytes and then the counter in little-endian order. Under one key the nonce is
// therefore unique exactly as long as the counter is.
void counter_nonce(std::uint64_t counter, std::uint8_t (&nonce)[12]) {
  std::memset(nonce, 0, 4);
  store_le64(nonce + 4, counter);
}

}  // namespace

Session::Session(const SessionKeys& keys, Instant created, bool initiator)
    : send_(keys.send),
      recv_(keys.recv),
      local_index_(keys.local_index),
      remote_index_(keys.remote_index),
      created_(created),
      initiator_(initiator) {}

std::size_t Session::sealed_size(std::size_t size, std::size_t mtu) {
  // Rounds up to a multiple of 16, then caps at the MTU: 100 bytes become 112, while 1275 bytes
  // with an MTU of 1276 become 1276, not 1280. The inner max keeps a packet larger than the MTU at
  // its own size, so `padded` is never below `size` and the padding length in frame() cannot wrap.
  std::size_t padded = (size + kPadding - 1) / kPadding * kPadding;
  padded = std::min(padded, std::max(size, mtu));
  return kDataOverhead + padded;
}

std::optional<std::size_t> Session::frame(Bytes packet, std::size_t mtu,
                                          std::span<std::uint8_t> out, PendingSeal& pending) {
  const std::size_t total = sealed_size(packet.size(), mtu);
  // Both refusals come before the increment, so a failed call uses up no counter.
  if (out.size() < total || next_send_ >= kRejectAfterMessages) return std::nullopt;
  // The counter is spent here even if the message is never sealed. The increment is not atomic, so
  // calls to frame() on one session must not overlap.
  pending.counter = next_send_++;
  pending.padded = total - kDataOverhead;
  pending.key = send_;
  std::uint8_t* p = out.data();
  store_header(p, MessageType::TransportData);
  store_le32(p + 4, remote_index_);
  store_le64(p + 8, pending.counter);
  std::uint8_t* body = p + kDataHeaderSize;
  // The packet may already lie inside `out`, hence memmove. It must not overlap the header bytes,
  // which have been written by now.
  if (!packet.empty()) std::memmove(body, packet.data(), packet.size());
  std::memset(body + packet.size(), 0, pending.padded - packet.size());
  return total;
}

void Session::seal_framed(std::span<std::uint8_t> message, const PendingSeal& pending) {
  std::uint8_t* body = message.data() + kDataHeaderSize;
  std::uint8_t nonce[12];
  counter_nonce(pending.counter, nonce);
  // Encrypts over the plaintext and puts the tag right behind it. Key and nonce come from
  // `pending` alone, so no session state is touched.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(body, body + pending.padded, nullptr, body,
                                                     pending.padded, nullptr, 0, nullptr, nonce,
                                                     pending.key.data());
}

std::optional<std::size_t> Session::seal(Bytes packet, std::size_t mtu,
                                         std::span<std::uint8_t> out) {
  PendingSeal pending;
  auto total = frame(packet, mtu, out, pending);
  if (total) seal_framed(out.first(*total), pending);
  return total;
}

bool Session::prepare_open(const DataView& msg, PendingOpen& pending) const {
  // Only looks at the window. Two copies of one message can both pass here before either is
  // accepted, and accept() later settles which one counts.
  if (!replay_.check(msg.counter)) return false;
  pending.receiver = msg.receiver;
  pending.counter = msg.counter;
  pending.key = recv_;
  return true;
}

std::optional<std::size_t> Session::open_prepared(const DataView& msg, std::span<std::uint8_t> out,
                                                  const PendingOpen& pending) {
  // The tag is the tail of `encrypted`, which must be at least that long for this unsigned
  // subtraction to hold.
  const std::size_t size = msg.encrypted.size() - kAeadTagSize;
  if (out.size() < size) return std::nullopt;
  std::uint8_t nonce[12];
  counter_nonce(pending.counter, nonce);
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, msg.encrypted.data(),
                                                         size, msg.encrypted.data() + size, nullptr,
                                                         0, nonce, pending.key.data()) != 0) {
    return std::nullopt;
  }
  return size;
}

std::optional<std::size_t> Session::open(const DataView& msg, std::span<std::uint8_t> out) {
  PendingOpen pending;
  if (!prepare_open(msg, pending)) return std::nullopt;
  auto size = open_prepared(msg, out, pending);
  // Only a message that is authentic may move the window.
  if (!size || !accept(msg.counter)) return std::nullopt;
  return size;
}

}  // namespace veskar::wg
