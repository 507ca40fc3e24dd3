/*
 * Compares the plain hash, the keyed MAC and HMAC with fixed known answers, so a change in how
 * OpenSSL is driven shows up as a different hex string. Inputs are mostly byte sequences counting
 * up from zero, with lengths chosen around the 64-byte block and at the empty message. Several
 * cases pass one message in parts, to show that the split does not affect the result. The tests
 * share no data, though they reuse the per-thread contexts, so they also exercise the reset
 * between uses.
 */
#include "transport/wg/blake2s.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hex.h"

namespace veskar::wg {
namespace {

// Values wrap after 255, so byte 256 is 0 again.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

// Only a view of `s`: a temporary string lasts until the end of the full expression, so use the
// result within the same statement.
Bytes text(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Blake2s, HashVectors) {
  // RFC 7693 Appendix B, and the empty message.
  EXPECT_EQ(hex_encode(blake2s({text("abc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(hex_encode(blake2s({})),
            "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  // Parts are hashed as one message, across block boundaries.
  auto data = counting(1000);
  Bytes all(data);
  // The parts are 63, 2 and 935 bytes long, so the second one straddles the block boundary at 64.
  EXPECT_EQ(hex_encode(blake2s({all.first(63), all.subspan(63, 2), all.subspan(65)})),
            "b5f9d7799111edafc9326fbf667be98140b5e20ce5e151793c59125bf654ac18");
}

TEST(Blake2s, KeyedVectors) {
  // The BLAKE2 reference KAT: key 00..1f, message 00..n-1.
  struct Case {
    std::size_t length;
    const char* hex;
  } cases[] = {
      {0, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
      {1, "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"},
      {63, "c65382513f07460da39833cb666c5ed82e61b9e998f4b0c4287cee56c3cc9bcd"},
      {64, "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4"},
      {65, "21fe0ceb0052be7fb0f004187cacd7de67fa6eb0938d927677f2398c132317a8"},
      {255, "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd"},
  };
  // Lengths 63, 64 and 65 sit just below, on and above one block, and length 0 takes the path that
  // skips the update.
  const auto key = counting(32);
  for (const auto& c : cases) {
    const auto message = counting(c.length);
    std::vector<std::uint8_t> out(32);
    blake2s_keyed(key, message, out);
    EXPECT_EQ(hex_encode(out), c.hex) << c.length;
  }
}

TEST(Blake2s, ShortOutputsAndKeys) {
  struct Case {
    std::size_t length;
    std::size_t size;  // key and output size
    const char* hex;
  } cases[] = {
      {3, 16, "a63420ca605c6a6d122381a74bde7c9c"},
      {64, 20, "3b4b4105a5949fd9ad4114c0a2bf0d11a4ef7078"},
      {1024, 28, "3b5ca8fb3d38d3be227f9d581db8821639b89569438a857ac50488d0"},
  };
  const auto key = counting(32);
  for (const auto& c : cases) {
    const auto message = counting(c.length);
    std::vector<std::uint8_t> out(c.size);
    // Key and output shrink together: the first row uses 16 bytes of each.
    blake2s_keyed(Bytes(key).first(c.size), message, out);
    EXPECT_EQ(hex_encode(out), c.hex) << c.length;
  }
  const auto message = counting(3);
  // Same input as the first row, so the fixed-size wrapper must give the same 16 bytes.
  EXPECT_EQ(hex_encode(blake2s_mac(Bytes(key).first(16), message)),
            "a63420ca605c6a6d122381a74bde7c9c");
}

TEST(Blake2s, Hmac) {
  // Computed by Python's hmac module over hashlib.blake2s.
  std::array<std::uint8_t, 32> out{};
  // This key is shorter than the block and takes the zero-padding path.
  hmac_blake2s(counting(32), {text("abc")}, out);
  EXPECT_EQ(hex_encode(out), "82623be5bc0a391b24dce53e67d028eff92d586de0485ac37822e597d049c74f");
  // A key longer than the 64-byte block is hashed first.
  hmac_blake2s(counting(100), {text("Wire"), text("Guard")}, out);
  EXPECT_EQ(hex_encode(out), "27e2783bbe0418733b41f953203368e342aabae567508501430166d5cd0d7e37");
}

}  // namespace
}  // namespace veskar::wg
