// The lab name server's answers.
#include "lab/dns_answer.h"

#include <cctype>

namespace veskar::lab {

namespace {

std::uint16_t read16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The question's name in lower case and the offset after it; none for a compressed or
// malformed name (a question never needs a pointer).
std::optional<std::pair<std::string, std::size_t>> read_name(std::span<const std::uint8_t> b,
                                                             std::size_t at) {
  std::string name;
  for (;;) {
    if (at >= b.size()) return std::nullopt;
    std::uint8_t length = b[at++];
    if (length == 0) break;
    if (length > 63 || at + length > b.size()) return std::nullopt;
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < length; ++i)
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(b[at + i])));
    at += length;
    if (name.size() > 253) return std::nullopt;
  }
  return std::make_pair(std::move(name), at);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> dns_answer(std::span<const std::uint8_t> query,
                                                    const DnsRecords& records) {
  if (query.size() < dns::kHeaderSize) return std::nullopt;
  const std::uint16_t flags = read16(query, 2);
  if (flags & 0x8000) return std::nullopt;  // QR: a response
  const std::uint16_t questions = read16(query, 4);

  std::vector<std::uint8_t> out(query.begin(), query.begin() + 2);  // the id
  // QR, the query's opcode and RD kept, AA set; RA clear.
  std::uint16_t answerFlags = 0x8000 | (flags & 0x7900) | 0x0400;
  auto notImplemented = [&] {
    put16(out, static_cast<std::uint16_t>(answerFlags | dns::kRcodeNotImpl));
    out.resize(dns::kHeaderSize, 0);
    return out;
  };
  const std::uint8_t opcode = (flags >> 11) & 0xf;
  if (questions != 1 || opcode != 0) return notImplemented();
  const auto name = read_name(query, dns::kHeaderSize);
  if (!name || name->second + 4 > query.size()) return std::nullopt;
  if (read16(query, name->second + 2) != dns::kClassIN) return notImplemented();
  const std::uint16_t type = read16(query, name->second);
  const auto found = records.find(name->first);
  std::vector<const IpAddress*> answers;
  if (found != records.end()) {
    for (const auto& a : found->second) {
      if ((type == dns::kTypeA && a.is_v4()) || (type == dns::kTypeAAAA && a.is_v6()))
        answers.push_back(&a);
    }
  } else {
    answerFlags |= dns::kRcodeNxDomain;
  }
  put16(out, answerFlags);
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(answers.size()));
  put16(out, 0);
  put16(out, 0);
  // The question as asked, then each answer naming it by a pointer to offset 12.
  out.insert(out.end(), query.begin() + dns::kHeaderSize, query.begin() + name->second + 4);
  for (const auto* a : answers) {
    put16(out, 0xc000 | dns::kHeaderSize);
    put16(out, type);
    put16(out, dns::kClassIN);
    put16(out, static_cast<std::uint16_t>(dns::kTtl >> 16));
    put16(out, static_cast<std::uint16_t>(dns::kTtl));
    auto bytes = a->bytes();
    put16(out, static_cast<std::uint16_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

}  // namespace veskar::lab
