// Fuzzes the lab name server's reading of queries: any bytes give no answer or a well-formed one
// that echoes the query's id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lab/dns_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const veskar::lab::DnsRecords records = {
      {"account.lab",
       {*veskar::IpAddress::parse("10.98.1.1"), *veskar::IpAddress::parse("fd98::1")}}};
  auto answer = veskar::lab::dns_answer(std::span(data, size), records);
  if (answer && (answer->size() < veskar::lab::dns::kHeaderSize || (*answer)[0] != data[0] ||
                 (*answer)[1] != data[1])) {
    std::abort();
  }
  return 0;
}
