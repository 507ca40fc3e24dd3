// Who opened a flow, as the split rules see it: the program's identifier, whether its origin is
// trusted (its signer) and where its executable lives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veskar {

struct FlowSigner {
  enum class Kind {
    team,        // trusted, vouched for by the named team (package)
    apple,       // trusted, from the platform vendor itself (the base system)
    unverified,  // anything else
  };
  Kind kind = Kind::unverified;
  std::string teamID;  // only for team

  static FlowSigner team(std::string id) { return {Kind::team, std::move(id)}; }
  static FlowSigner apple() { return {Kind::apple, {}}; }
  static FlowSigner unverified() { return {Kind::unverified, {}}; }
  // The case name: "team", "apple" or "unverified".
  std::string_view caseName() const;
  bool operator==(const FlowSigner&) const = default;
};

struct FlowSource {
  std::string signingIdentifier;
  FlowSigner signer;
  std::optional<std::string> executablePath;
  bool operator==(const FlowSource&) const = default;
};

}  // namespace veskar
