// Known answers for the handshake, transport data and cookie replies, computed independently by
// tools/known_answers.py.
#include <gtest/gtest.h>

#include <vector>

#include "platform/hex.h"
#include "transport/wg/cookie.h"
#include "transport/wg/noise.h"
#include "transport/wg/session.h"

namespace veskar::wg {
namespace {

// Complete datagrams as hex text, header and MACs included. Bytes 4 to 7 read 44332211, the sender
// index 0x11223344 in little-endian order. The last 16 bytes are mac2, zero here because the test
// seals without a cookie.
const char* kInitiation =
    "01000000443322119fd7ad6dcff4298dd3f96d5b1b2af910a0535b1488d7f8fabb349a982880b6157828e8c6445f"
    "f1323b3430545d78e25210ba668b83edf5ad470f2d1272ebea5e6eb99e9cea534b176858184ad2ce87fdb9f4f136"
    "1240026bec8a8956327c651b70548dc4ad9b0ad9626a60acf3792c7ba5cfd2daf1923a4559e53db800000000000"
    "000000000000000000000";
// Two indices follow the header: 88776655 is the responder's own, 44332211 returns the
// initiator's.
const char* kResponse =
    "0200000088776655443322116b3ee67463583cbe3dc08fe9d0765c2666ff5210dd527c9d8705e44927c80d55cf60"
    "7baf9049e2e5ea987376275b626e940f84f57dafb9bd35b2387e8e0dfa4c00000000000000000000000000000000";
const char* kInitiatorSend = "69c6f785f7a8165c38d5623b2d8d503c3f3327c695ce109a054e36809c938520";
const char* kInitiatorRecv = "5eaeecc3b6081fe62b94c46d521a2a2e637aa4d190b049b86394a09eb1f44c59";
// Receiver 0x55667788, counter 0, then the sealed packet: 16 header bytes + 28 packet bytes padded
// to 32 + a 16-byte tag = 64 bytes.
const char* kData =
    "040000008877665500000000000000000806a6b6ef10a77d45e42d2f050097c0cba666f46d9950413386d1086256"
    "be2af481ce45e9d81a6bcf86099b2e1c2343";
const char* kKeepalive = "04000000443322110700000000000000de7c615a0bf30c8b0f6bf638baa3a902";
const char* kCookieReply =
    "0300000044332211303132333435363738393a3b3c3d3e3f4041424344454647e498c6b7e83c5103548cb42ab58d"
    "5dc79a13a401467b0dcf27484e4ce2bdd1ee";
const char* kMac2WithCookie = "be0d095b9a44e7a4e3563546118d05bc";
const char* kPacket = "4500001c000000004001f9ccc0a80001c0a800020800f7ff00000000";

constexpr std::uint32_t kInitiatorIndex = 0x11223344;
constexpr std::uint32_t kResponderIndex = 0x55667788;

// Fills the key with consecutive bytes: start 0x10 gives 0x10 to 0x2f. The sum narrows to one byte
// and would wrap for a start above 0xe0; the largest start used here, 0xd0, ends at 0xef.
SecretKey counting_key(std::uint8_t start) {
  SecretKey key;
  for (std::size_t i = 0; i < kKeySize; ++i) key.mutable_bytes()[i] = start + i;
  return key;
}

std::vector<std::uint8_t> unhex(const char* text) {
  return *hex_decode(text);
}

// GoogleTest builds a new fixture for each test, so no test sees another's state. The identities
// are initialized from the static keys, which must stay declared before them. Fixed ephemeral keys
// and a fixed timestamp make the sealed bytes reproducible.
struct Handshake : ::testing::Test {
  SecretKey initiator_static = counting_key(0x10);
  SecretKey responder_static = counting_key(0x50);
  SecretKey initiator_ephemeral = counting_key(0x90);
  SecretKey responder_ephemeral = counting_key(0xd0);
  Tai64n timestamp{0x40, 0, 0, 0, 0x65, 0x53, 0xf1, 0, 0x1b, 0, 0, 0};
  NoiseIdentity initiator =
      make_noise_identity(initiator_static, public_key_of(responder_static), nullptr);
  NoiseIdentity responder =
      make_noise_identity(responder_static, public_key_of(initiator_static), nullptr);
};

TEST_F(Handshake, InitiationAndResponseMatchKnownBytes) {
  std::array<std::uint8_t, kInitiationSize> init{};
  auto sent = write_initiation(initiator, kInitiatorIndex, initiator_ephemeral, timestamp, init);
  ASSERT_TRUE(sent);
  // The MACs go in last because they cover the bytes written before them. Their key comes from the
  // receiver's public key.
  seal_macs(init, mac_keys_for(initiator.peer_public), nullptr);
  EXPECT_EQ(hex_encode(init), kInitiation);

  auto parsed = parse_message(init);
  ASSERT_TRUE(parsed);
  auto received = read_initiation(responder, std::get<InitiationView>(*parsed));
  ASSERT_TRUE(received);
  EXPECT_EQ(received->timestamp, timestamp);
  EXPECT_EQ(received->remote_index, kInitiatorIndex);

  std::array<std::uint8_t, kResponseSize> resp{};
  auto responder_keys =
      write_response(responder, *received, kResponderIndex, responder_ephemeral, resp);
  ASSERT_TRUE(responder_keys);
  seal_macs(resp, mac_keys_for(responder.peer_public), nullptr);
  EXPECT_EQ(hex_encode(resp), kResponse);

  // read_response continues from the hash and chaining key that write_initiation left in *sent, so
  // both must belong to one handshake.
  auto initiator_keys =
      read_response(initiator, *sent, std::get<ResponseView>(*parse_message(resp)));
  ASSERT_TRUE(initiator_keys);
  EXPECT_EQ(hex_encode(initiator_keys->send.reveal()), kInitiatorSend);
  EXPECT_EQ(hex_encode(initiator_keys->recv.reveal()), kInitiatorRecv);
  EXPECT_EQ(hex_encode(responder_keys->send.reveal()), kInitiatorRecv);
  EXPECT_EQ(hex_encode(responder_keys->recv.reveal()), kInitiatorSend);
  EXPECT_EQ(initiator_keys->remote_index, kResponderIndex);
}

TEST_F(Handshake, RefusesTamperingAndStrangers) {
  auto init = unhex(kInitiation);
  // 40 and 87 are the first and last byte of the encrypted static key with its tag (40 + 48 = 88);
  // 88 and 115 are those of the encrypted timestamp (88 + 28 = 116). Type and length stay intact,
  // so parse_message still succeeds and the refusal comes from decryption.
  for (std::size_t at : {8u, 40u, 87u, 88u, 115u}) {  // ephemeral, static, timestamp
    auto bad = init;
    bad[at] ^= 1;
    EXPECT_FALSE(read_initiation(responder, std::get<InitiationView>(*parse_message(bad)))) << at;
  }
  // A responder that expects another peer refuses a well-formed initiation.
  auto other = make_noise_identity(responder_static, public_key_of(counting_key(1)), nullptr);
  // The static key still decrypts, since that step needs just the responder's key and the
  // ephemeral; the comparison with the configured peer is what fails.
  EXPECT_FALSE(read_initiation(other, std::get<InitiationView>(*parse_message(init))));
  // The MACs are keyed to the receiver's public key.
  EXPECT_TRUE(mac1_valid(init, mac_keys_for(public_key_of(responder_static))));
  EXPECT_FALSE(mac1_valid(init, mac_keys_for(public_key_of(initiator_static))));

  std::array<std::uint8_t, kInitiationSize> unused{};
  auto sent = write_initiation(initiator, kInitiatorIndex, initiator_ephemeral, timestamp, unused);
  auto resp = unhex(kResponse);
  // Byte 50 lies in the 16-byte tag at bytes 44 to 59, which is all an empty payload encrypts to.
  resp[50] ^= 0x80;  // inside the encrypted empty payload
  EXPECT_FALSE(read_response(initiator, *sent, std::get<ResponseView>(*parse_message(resp))));
}

TEST_F(Handshake, TransportDataMatchesKnownBytes) {
  SessionKeys keys;
  // The temporary vector lives until the end of the statement, and SecretKey copies the bytes
  // before then.
  keys.send = SecretKey(std::span<const std::uint8_t, 32>(unhex(kInitiatorSend).data(), 32));
  keys.recv = SecretKey(std::span<const std::uint8_t, 32>(unhex(kInitiatorRecv).data(), 32));
  keys.local_index = kInitiatorIndex;
  keys.remote_index = kResponderIndex;
  Session session(keys, Instant{}, true);
  const auto packet = unhex(kPacket);
  std::array<std::uint8_t, 128> out{};
  auto size = session.seal(packet, 1280, out);
  ASSERT_TRUE(size);
  EXPECT_EQ(hex_encode(std::span(out).first(*size)), kData);

  // The peer's keepalive with counter 7, then the same message again.
  auto keepalive = unhex(kKeepalive);
  auto view = std::get<DataView>(*parse_message(keepalive));
  // An optional holding 0 means an authentic message with no payload, unlike nullopt.
  EXPECT_EQ(session.open(view, out), std::optional<std::size_t>(0));
  // Counter 7 was used up by the first open, so even an authentic message is refused.
  EXPECT_FALSE(session.open(view, out));
}

TEST_F(Handshake, CookieReplyMatchesKnownBytes) {
  const auto init = unhex(kInitiation);
  Mac mac1{};
  std::copy_n(init.end() - 32, 16, mac1.begin());
  auto reply = unhex(kCookieReply);
  const auto responder_keys = mac_keys_for(public_key_of(responder_static));
  auto cookie =
      open_cookie_reply(std::get<CookieReplyView>(*parse_message(reply)), responder_keys, mac1);
  ASSERT_TRUE(cookie);
  EXPECT_EQ(hex_encode(*cookie), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");

  auto with_cookie = init;
  // With a cookie supplied, mac2 is computed too and replaces the zeros at the end.
  seal_macs(with_cookie, responder_keys, &*cookie);
  EXPECT_EQ(hex_encode(std::span(with_cookie).last(16)), kMac2WithCookie);
  EXPECT_TRUE(mac2_valid(with_cookie, *cookie));

  // The reply authenticates against the exact mac1 it answers.
  mac1[0] ^= 1;
  EXPECT_FALSE(
      open_cookie_reply(std::get<CookieReplyView>(*parse_message(reply)), responder_keys, mac1));
}

}  // namespace
}  // namespace veskar::wg
