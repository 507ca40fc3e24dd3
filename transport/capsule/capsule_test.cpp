// Capsule codec: encoding, every decoding error with its text, the value limit, the streaming
// decoder and the choice of the client's addresses.
#include "transport/capsule/capsule.h"

#include <gtest/gtest.h>

#include "transport/capsule/varint.h"

namespace veskar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The text must be a valid address, since the parse result is dereferenced unchecked.
IpAddress ip(const char* text) {
  return *IpAddress::parse(text);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A capsule of `type` around `value`.
Bytes framed(std::uint64_t type, const Bytes& value) {
  // The length always matches `value`, so a truncation error on these bytes comes from inside the
  // value. Incomplete capsules and excessive lengths are written out by hand instead.
  Bytes out;
  varint::encode(type, out);
  varint::encode(value.size(), out);
  return cat({out, value});
}

Bytes v4_range(std::initializer_list<std::uint8_t> start, std::initializer_list<std::uint8_t> end,
               std::uint8_t protocol) {
  // Gives 10 bytes when both addresses have four: version, start, end, protocol.
  return cat({{4}, Bytes(start), Bytes(end), {protocol}});
}

TEST(Capsule, IpPacketDatagramEncoding) {
  const Bytes packet(20, 0xab);
  Bytes out;
  capsule::ip_packet_datagram(packet).encode(out);
  // Type 0x00, then length 0x15, which is 21 for the 20 packet bytes and the context id, then
  // context id 0x00.
  EXPECT_EQ(out, cat({{0x00, 0x15, 0x00}, packet}));

  Bytes direct;
  capsule::encode_ip_packet(packet, direct);
  EXPECT_EQ(direct, out);

  // The value is 101 bytes, above the 63 that a one-byte varint can hold, so the length takes two
  // bytes, 0x40 0x65. With type and context id that makes 1 + 2 + 1 + 100 = 104.
  const Bytes hundred(100, 0x11);
  direct.clear();
  capsule::encode_ip_packet(hundred, direct);
  EXPECT_EQ(direct.size(), 104u);
  EXPECT_EQ(Bytes(direct.begin(), direct.begin() + 4), (Bytes{0x00, 0x40, 0x65, 0x00}));
}

TEST(Capsule, EveryVariantRoundTrips) {
  // The request ids are 1 and 2 because decode refuses zero or repeated ids in a request, while
  // the assignment may use 0 twice.
  const Capsule capsules[] = {
      {Capsule::Datagram{{0x00, 1, 2, 3}}},
      {Capsule::AddressAssign{{{0, ip("10.0.0.2"), 32}, {0, ip("fd00::2"), 64}}}},
      {Capsule::AddressRequest{{{1, ip("0.0.0.0"), 0}, {2, ip("::"), 0}}}},
      {Capsule::RouteAdvertisement{{{ip("0.0.0.0"), ip("255.255.255.255"), 0},
                                    {ip("::"), ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 0}}}},
      {Capsule::Unknown{0x2a, {9, 8, 7}}},
      {Capsule::Unknown{varint::kMax, {}}},
      {Capsule::AddressAssign{}},
  };
  for (const auto& c : capsules) {
    Bytes out;
    c.encode(out);
    auto decoded = capsule::decode(out);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    ASSERT_TRUE(decoded.value());
    EXPECT_EQ(decoded.value()->capsule, c);
    // Catches a header length that disagrees with the bytes written, which comparing capsules
    // alone could miss.
    EXPECT_EQ(decoded.value()->consumed, out.size());
  }
}

TEST(Capsule, DecodingErrorsAndTheirTexts) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;
  };
  // One whole seven-byte entry; joined to itself below, it repeats id 1 within a single request.
  const Bytes v4_entry_id1 = {0x01, 4, 10, 0, 0, 1, 32};
  // In the first case 0x80 0x01 0x00 0x10 is the four-byte varint 65,552, one above the limit. No
  // value bytes follow, so the refusal must come from the header alone. The other cases are
  // complete capsules whose value breaks a single rule.
  const Case cases[] = {
      {"value above limit",
       {0x00, 0x80, 0x01, 0x00, 0x10},
       "capsule value of 65552 bytes exceeds limit"},
      {"ip version", framed(1, {0x00, 5, 10, 0, 0, 1, 32}), "invalid capsule: ip version"},
      {"v4 prefix length", framed(1, {0x00, 4, 10, 0, 0, 1, 33}), "invalid capsule: prefix length"},
      {"v6 prefix length", framed(1, cat({{0x00, 6}, Bytes(16, 0), {129}})),
       "invalid capsule: prefix length"},
      {"no prefix byte", framed(1, {0x00, 4, 10, 0, 0, 1}), "capsule value truncated"},
      {"short address", framed(1, {0x00, 6, 1, 2, 3}), "capsule value truncated"},
      {"request id cut short", framed(1, {0x40}), "capsule value truncated"},
      {"nothing after request id", framed(1, {0x05}), "capsule value truncated"},
      {"zero request id", framed(2, {0x00, 4, 10, 0, 0, 1, 32}),
       "invalid capsule: zero request id"},
      {"duplicate request id", framed(2, cat({v4_entry_id1, v4_entry_id1})),
       "invalid capsule: duplicate request id"},
      {"range version", framed(3, {7, 0, 0, 0, 0}), "invalid capsule: ip version"},
      {"range cut short", framed(3, {4, 10, 0, 0, 0, 10, 0, 0}), "capsule value truncated"},
      {"range without protocol", framed(3, {4, 10, 0, 0, 0, 10, 0, 0, 1}),
       "capsule value truncated"},
      {"range start after end", framed(3, v4_range({10, 0, 0, 9}, {10, 0, 0, 1}, 0)),
       "invalid capsule: range start after end"},
      {"ranges swapped",
       framed(3, cat({v4_range({10, 0, 1, 0}, {10, 0, 1, 255}, 0),
                      v4_range({10, 0, 0, 0}, {10, 0, 0, 255}, 0)})),
       "invalid capsule: ranges unordered or overlapping"},
      {"ranges overlapping",
       framed(3, cat({v4_range({10, 0, 0, 0}, {10, 0, 0, 255}, 0),
                      v4_range({10, 0, 0, 255}, {10, 0, 1, 255}, 0)})),
       "invalid capsule: ranges unordered or overlapping"},
      {"v6 before v4",
       framed(3,
              cat({{6}, Bytes(16, 0), Bytes(16, 0), {0}, v4_range({1, 0, 0, 0}, {1, 0, 0, 1}, 0)})),
       "invalid capsule: ranges unordered or overlapping"},
      {"lower protocol after higher",
       framed(3, cat({v4_range({10, 0, 0, 0}, {10, 0, 0, 9}, 17),
                      v4_range({10, 0, 1, 0}, {10, 0, 1, 9}, 6)})),
       "invalid capsule: ranges unordered or overlapping"},
  };
  for (const auto& c : cases) {
    auto decoded = capsule::decode(c.bytes);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error().text(), c.text) << c.name;
  }
  // Compares kind and length directly, which the text comparison covers only through its wording.
  EXPECT_EQ(capsule::decode(Bytes{0x00, 0x80, 0x01, 0x00, 0x10}).error(),
            CapsuleError::too_large(65552));
}

TEST(Capsule, AcceptedEdgeValues) {
  // Most of these sit just beside a refused case: the second range starts right after the first
  // ends, or the same addresses return under a higher protocol. In the last one, protocol 0 may
  // follow 17 because the version rises from 4 to 6, and version is compared first.
  const Bytes cases[] = {
      framed(1, {0x00, 4, 10, 0, 0, 1, 32, 0x00, 4, 10, 0, 0, 2, 32}),  // assign: id 0 repeated
      framed(3, cat({v4_range({10, 0, 0, 0}, {10, 0, 0, 255}, 0),
                     v4_range({10, 0, 1, 0}, {10, 0, 1, 255}, 0)})),
      framed(3, v4_range({10, 0, 0, 1}, {10, 0, 0, 1}, 0)),        // start equal to end
      framed(3, cat({v4_range({10, 0, 0, 0}, {10, 0, 0, 255}, 6),  // protocols may overlap
                     v4_range({10, 0, 0, 0}, {10, 0, 0, 255}, 17)})),
      framed(3, cat({v4_range({10, 0, 0, 0}, {10, 0, 0, 255}, 17),
                     {6},
                     Bytes(16, 0),
                     Bytes(16, 0xff),
                     {0}})),
  };
  for (const auto& bytes : cases) {
    auto decoded = capsule::decode(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    // ok() is also true while decode waits for more bytes, so the capsule itself must be present.
    EXPECT_TRUE(decoded.value());
  }
}

TEST(Capsule, ValueLimitIs65551Bytes) {
  // 0x80 0x01 0x00 0x0f is the four-byte varint 65,551.
  Bytes header{0x00, 0x80, 0x01, 0x00, 0x0f};
  // A length exactly at the limit is accepted, so the header alone means waiting and not an error.
  auto waiting = capsule::decode(header);
  ASSERT_TRUE(waiting.ok());
  EXPECT_FALSE(waiting.value());

  Bytes whole = cat({header, Bytes(65551, 0x00)});
  auto decoded = capsule::decode(whole);
  ASSERT_TRUE(decoded.ok());
  ASSERT_TRUE(decoded.value());
  EXPECT_EQ(std::get<Capsule::Datagram>(decoded.value()->capsule.value).payload.size(), 65551u);
}

TEST(CapsuleDecoder, WaitsForWholeCapsulesAndKeepsTheRest) {
  CapsuleDecoder decoder;
  // A failed ASSERT inside the lambda leaves only the lambda, and the test goes on with its next
  // step.
  auto expect_waiting = [&] {
    auto next = decoder.next_capsule();
    ASSERT_TRUE(next.ok());
    EXPECT_FALSE(next.value());
  };
  expect_waiting();  // empty
  decoder.push(Bytes{0x00});
  expect_waiting();  // type only
  // Announces four value bytes but brings only two of them.
  decoder.push(Bytes{0x04, 0x00, 0xaa});
  expect_waiting();  // part of the value
  // Rest of the first value, an unknown capsule and the start of a third.
  decoder.push(cat({{0xbb, 0xcc}, framed(0x2a, {1, 2}), {0x00, 0x02}}));

  auto first = decoder.next_capsule();
  ASSERT_TRUE(first.ok() && first.value());
  EXPECT_EQ(*first.value(), (Capsule{Capsule::Datagram{{0x00, 0xaa, 0xbb, 0xcc}}}));
  auto second = decoder.next_capsule();
  ASSERT_TRUE(second.ok() && second.value());
  EXPECT_EQ(*second.value(), (Capsule{Capsule::Unknown{0x2a, {1, 2}}}));
  expect_waiting();
  // The 12 bytes pushed so far held capsules of 6 and 4 bytes, which leaves the two header bytes
  // of the third.
  EXPECT_EQ(decoder.buffered(), 2u);
  // 10 of 12 bytes are consumed, so this push first moves the remaining two to the front. The
  // third capsule must survive that move.
  decoder.push(Bytes{0x00, 0x01});
  auto third = decoder.next_capsule();
  ASSERT_TRUE(third.ok() && third.value());
  EXPECT_EQ(*third.value(), (Capsule{Capsule::Datagram{{0x00, 0x01}}}));
  EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(CapsuleDecoder, ErrorStaysAtTheFront) {
  CapsuleDecoder decoder;
  // A whole capsule comes first, so the error is met at a nonzero read position.
  decoder.push(cat({framed(0, {0x00}), {0x00, 0x80, 0x01, 0x00, 0x10}}));
  EXPECT_TRUE(decoder.next_capsule().ok());
  // Asking twice shows that a failed call consumes nothing.
  for (int i = 0; i < 2; ++i) {
    auto next = decoder.next_capsule();
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error(), CapsuleError::too_large(65552));
  }
}

TEST(Capsule, SplitContext) {
  const Bytes payload{0x00, 0x45, 0x00};
  auto zero = capsule::split_context(payload);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->context_id, 0u);
  EXPECT_EQ(Bytes(zero->rest.begin(), zero->rest.end()), (Bytes{0x45, 0x00}));

  // 0x40 0x01 is the value 1 in a two-byte varint; the longer form is accepted, and both bytes are
  // taken off the rest.
  const Bytes other{0x40, 0x01, 0x99};
  auto one = capsule::split_context(other);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->context_id, 1u);
  EXPECT_EQ(one->rest.size(), 1u);

  EXPECT_EQ(capsule::split_context(Bytes{}).error(), CapsuleError::truncated());
  // The top bits of 0x40 announce two bytes and only one is there.
  EXPECT_EQ(capsule::split_context(Bytes{0x40}).error(), CapsuleError::truncated());
}

TEST(Capsule, PeekIpPacketTakesOnlyWholeContextZeroDatagrams) {
  // 300 bytes make a two-byte length necessary, so `consumed` must count a longer header: 1 + 2 +
  // 301 = 304.
  const Bytes packet(300, 0x45);
  Bytes one;
  capsule::encode_ip_packet(packet, one);
  const Bytes next = framed(0, {0, 1, 2});

  // The following capsule shows that the view ends at the announced length and not at the end of
  // the input.
  const Bytes stream = cat({one, next});
  auto view = capsule::peek_ip_packet(stream);
  ASSERT_TRUE(view);
  EXPECT_EQ(Bytes(view->packet.begin(), view->packet.end()), packet);
  EXPECT_EQ(view->consumed, one.size());

  struct Case {
    const char* name;
    Bytes in;
  };
  // Decode would wait on some of these, refuse others and return a capsule for the rest, but
  // peek_ip_packet answers nullopt to all of them.
  const Case left_to_decode[] = {
      {"empty", {}},
      {"cut short", Bytes(one.begin(), one.end() - 1)},
      {"header cut short", {0x00}},
      {"other context", framed(0, {2, 9, 9})},
      {"empty payload", framed(0, {})},
      {"other capsule", framed(1, {0, 1})},
      {"value over the limit", {0x00, 0x80, 0x01, 0x00, 0x10}},
  };
  for (const auto& c : left_to_decode) {
    EXPECT_FALSE(capsule::peek_ip_packet(c.in)) << c.name;
  }
}

TEST(Capsule, ClientAddressesTakeFirstUsablePerFamilyWithHostPrefix) {
  const std::vector<AddressEntry> entries = {
      {0, ip("127.0.0.1"), 32},        {0, ip("10.0.0.2"), 24}, {0, ip("10.0.0.3"), 32},
      {0, ip("::ffff:10.0.0.4"), 128}, {0, ip("fd00::2"), 64},
  };
  EXPECT_EQ(capsule::client_addresses(entries),
            (std::vector<AddressPair>{{ip("10.0.0.2"), 32}, {ip("fd00::2"), 128}}));

  const char* unusable[] = {"0.0.0.0",   "127.9.9.9",       "169.254.1.1", "224.0.0.1",
                            "239.1.2.3", "255.255.255.255", "::",          "::1",
                            "fe80::1",   "febf::1",         "ff02::1",     "::ffff:1.2.3.4"};
  for (const char* text : unusable) {
    // Each address is passed alone, so an empty result can only mean it was judged unusable and
    // not that its family was taken.
    const AddressEntry entry{0, ip(text), 32};
    EXPECT_TRUE(capsule::client_addresses({&entry, 1}).empty()) << text;
  }
  // The result follows the order of the entries, with no preference for IPv4.
  const AddressEntry v6_first[] = {{0, ip("2001:db8::5"), 64}, {0, ip("100.64.0.1"), 10}};
  EXPECT_EQ(capsule::client_addresses(v6_first),
            (std::vector<AddressPair>{{ip("2001:db8::5"), 128}, {ip("100.64.0.1"), 32}}));
}

}  // namespace
}  // namespace veskar
