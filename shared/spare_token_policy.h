// Whether the access tokens left over from a session may be stored for a later start.
#pragma once

#include <optional>
#include <string>

namespace veskar {

struct SpareTokenPolicy {
  std::optional<std::string> startCredential;
  bool accountRefused = false;
  bool ended = false;

  explicit SpareTokenPolicy(std::optional<std::string> startCredential)
      : startCredential(std::move(startCredential)) {}

  // A refusal holds for the rest of the session.
  void noteRefill(bool refused) {
    if (refused) accountRefused = true;
  }
  void storedSessionEnded() {
    accountRefused = true;
    ended = true;
  }
  bool mayStore(const std::optional<std::string>& currentCredential) const {
    return startCredential && currentCredential && !accountRefused && !ended &&
           *startCredential == *currentCredential;
  }
  bool operator==(const SpareTokenPolicy&) const = default;
};

}  // namespace veskar
