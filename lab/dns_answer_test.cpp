// The lab name server's answers, byte for byte where it matters: the id and question echoed, the
// answer records, and NXDOMAIN, not-implemented or silence for what it does not serve.
#include "lab/dns_answer.h"

#include <gtest/gtest.h>

namespace veskar::lab {
namespace {

// Builds raw DNS queries by hand and checks dns_answer against two tables of cases, one for
// queries that get a full response and one for those that get a bare header or nothing. The
// helper's fixed id and its layout, a 12-byte header followed by a single question, are what the
// byte offsets in both tests rely on. Its question count is only a header field: asking for two
// still writes one question.
std::vector<std::uint8_t> query(const std::string& name, std::uint16_t type,
                                std::uint16_t questions = 1, std::uint16_t flags = 0x0100) {
  std::vector<std::uint8_t> q = {0xbe,
                                 0xef,
                                 static_cast<std::uint8_t>(flags >> 8),
                                 static_cast<std::uint8_t>(flags),
                                 0,
                                 static_cast<std::uint8_t>(questions),
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0};
  std::size_t at = 0;
  while (at <= name.size()) {
    auto dot = name.find('.', at);
    // Without a further dot the length is computed from npos and is huge, which substr cuts to the
    // end of the name. "account.lab" becomes 7, "account", 3, "lab".
    std::string label = name.substr(at, dot - at);
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  // The zero ends the name; type and class follow, so the class's low byte is the last byte of the
  // query.
  q.insert(q.end(),
           {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
  return q;
}

TEST(DnsAnswerTest, AnswersFromTheTable) {
  const DnsRecords records = {
      {"account.lab", {*IpAddress::parse("10.98.1.1"), *IpAddress::parse("fd98:1::1")}}};
  struct Row {
    const char* name;
    std::vector<std::uint8_t> query;
    std::uint8_t rcode;
    std::vector<std::vector<std::uint8_t>> addresses;
  } rows[] = {
      {"A", query("account.lab", dns::kTypeA), 0, {{10, 98, 1, 1}}},
      {"AAAA, any case",
       query("Account.LAB", dns::kTypeAAAA),
       0,
       {{0xfd, 0x98, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}},
      {"a type it has none of", query("account.lab", 15), 0, {}},
      {"unknown name", query("other.lab", dns::kTypeA), dns::kRcodeNxDomain, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = dns_answer(row.query, records);
    ASSERT_TRUE(answer);
    const auto& a = *answer;
    // Guards the fixed offsets read below, since each query here is longer than a header.
    ASSERT_GE(a.size(), row.query.size());
    EXPECT_EQ(a[0], 0xbe);
    EXPECT_EQ(a[1], 0xef);
    // The default flags 0x0100 turn into 0x8000 | 0x0100 | 0x0400 = 0x8500, whose high byte is
    // 0x85.
    EXPECT_EQ(a[2], 0x85);  // QR, AA, RD kept
    EXPECT_EQ(a[3] & 0x0f, row.rcode);
    EXPECT_EQ(a[7], row.addresses.size());
    // The question comes back as asked.
    EXPECT_TRUE(std::equal(row.query.begin() + 12, row.query.end(), a.begin() + 12));
    std::size_t at = row.query.size();
    for (const auto& address : row.addresses) {
      // Name pointer 2, type 2, class 2, TTL 4 and length 2 make 12 bytes before the address,
      // which puts the length's low byte at offset 11.
      ASSERT_GE(a.size(), at + 12 + address.size());
      EXPECT_EQ(a[at], 0xc0);
      EXPECT_EQ(a[at + 1], 12);
      EXPECT_EQ(a[at + 11], address.size());
      EXPECT_TRUE(std::equal(address.begin(), address.end(), a.begin() + at + 12));
      at += 12 + address.size();
    }
    // The walk must end exactly at the end of the answer, so surplus bytes fail too.
    EXPECT_EQ(at, a.size());
  }
}

TEST(DnsAnswerTest, RefusesOrIgnoresWhatItDoesNotServe) {
  const DnsRecords records = {{"account.lab", {*IpAddress::parse("10.98.1.1")}}};
  auto truncated = query("account.lab", dns::kTypeA);
  // Type and class take the last four bytes; cutting three leaves a complete name with half a type
  // after it.
  truncated.resize(truncated.size() - 3);
  auto chaos = query("account.lab", dns::kTypeA);
  chaos.back() = 3;  // class CH
  struct Row {
    const char* name;
    std::vector<std::uint8_t> query;
    std::optional<std::uint8_t> rcode;  // none: no answer at all
  } rows[] = {
      {"a response", query("account.lab", dns::kTypeA, 1, 0x8100), std::nullopt},
      {"shorter than a header", {0xbe, 0xef, 1}, std::nullopt},
      {"question cut short", truncated, std::nullopt},
      {"two questions", query("account.lab", dns::kTypeA, 2), dns::kRcodeNotImpl},
      {"not a standard query", query("account.lab", dns::kTypeA, 1, 0x2100), dns::kRcodeNotImpl},
      {"class other than IN", chaos, dns::kRcodeNotImpl},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = dns_answer(row.query, records);
    ASSERT_EQ(answer.has_value(), row.rcode.has_value());
    if (!answer) continue;
    // A "not implemented" reply is the header alone, without the question echoed.
    ASSERT_EQ(answer->size(), dns::kHeaderSize);
    EXPECT_EQ((*answer)[3] & 0x0f, *row.rcode);
  }
}

}  // namespace
}  // namespace veskar::lab
