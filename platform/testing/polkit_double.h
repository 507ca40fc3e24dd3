// python3-dbusmock's polkitd template on a private bus for tests: what it allows, a hang, and the
// questions it was asked.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/private_system_bus.h"

namespace veskar::testing {

class PolkitDouble {
 public:
  // Allows nothing until told otherwise; ready() once it answers.
  PolkitDouble();
  bool ready() const { return ready_; }
  const std::string& address() const { return system_.address(); }

  // The actions it authorises from now on (everything else is refused).
  bool allow(std::vector<std::string> actions);
  // Whether it stops answering.
  bool hang(bool on);

  // One CheckAuthorization: the subject's kind and details ("pid:u", "start-time:t", "uid:i"
  // with their values), the action and the flags.
  struct Question {
    std::string kind;
    std::map<std::string, std::int64_t> details;
    std::string action;
    std::uint32_t flags = 0;
  };
  std::vector<Question> questions();

 private:
  PrivateSystemBus system_;
  sd_bus* bus_;
  bool ready_ = false;
};

}  // namespace veskar::testing
