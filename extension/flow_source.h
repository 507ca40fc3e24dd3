// Who opened a flow and whether the program can be trusted to be the one it claims: the signer
// of the running program and the identifier and path the split rules compare.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/flow/code_signing.h"

namespace veskar {

struct FlowSigner {
  enum class Kind : std::uint8_t { team, apple, unverified };
  Kind kind = Kind::unverified;
  std::string teamID;  // only for `team`

  static FlowSigner team(std::string id) { return {Kind::team, std::move(id)}; }
  static FlowSigner apple() { return {Kind::apple, {}}; }
  static FlowSigner unverified() { return {}; }
  bool operator==(const FlowSigner&) const = default;

  // The signer of a running program: `team` when it is sealed by exactly the package `teamID`
  // names, `apple` when no team is given and a base-system package seals it.
  static FlowSigner of(flow::CodeSigning& signing, const flow::GuestCode& code,
                       const std::optional<std::string>& teamID);
};

struct FlowSource {
  std::string signingIdentifier;
  FlowSigner signer;
  std::optional<std::string> executablePath;
  bool operator==(const FlowSource&) const = default;

  // The program behind an audit token. A given identifier wins over the program's own. None when
  // the process runs but its executable cannot be found.
  static std::optional<FlowSource> of(flow::CodeSigning& signing,
                                      std::span<const std::uint8_t> auditToken,
                                      const std::optional<std::string>& signingIdentifier);
};

}  // namespace veskar
