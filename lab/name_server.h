// The lab's name server: answers A and AAAA queries over UDP from a fixed table, on a thread of
// its own, in the network namespace of the thread that starts it. It lets tests and the system
// round name lab services by host, as a real deployment does.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "lab/dns_answer.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace veskar::lab {

class NameServer {
 public:
  // Listens on `address` port `port` (53 unless told).
  static Result<std::unique_ptr<NameServer>, std::string> start(const IpAddress& address,
                                                                DnsRecords records,
                                                                std::uint16_t port = 53);
  ~NameServer();
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  // Queries answered so far.
  std::uint64_t answered() const { return answered_; }

 private:
  NameServer(UniqueFd socket, UniqueFd stop_read, UniqueFd stop_write, DnsRecords records);
  void run();

  UniqueFd socket_, stopRead_, stopWrite_;
  DnsRecords records_;
  std::atomic<std::uint64_t> answered_{0};
  std::thread thread_;
};

// "name=address[,address...]" into the table; false when it does not parse.
bool add_dns_record(DnsRecords& records, const std::string& text);

}  // namespace veskar::lab
