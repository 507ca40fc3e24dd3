// Who opened a flow and whether the program can be trusted to be the one it claims: the signer
// of the running program and the source (identifier, signer, path) the split rules compare.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/flow/code_signing.h"
#include "shared/flow_source.h"

namespace veskar {

// The signer of a running program: `team` when it is sealed by exactly the package `teamID`
// names, `apple` when no team is given and a base-system package seals it.
FlowSigner signerOf(flow::CodeSigning& signing, const flow::GuestCode& code,
                    const std::optional<std::string>& teamID);

// The program behind an audit token. A given identifier wins over the program's own. None when
// the process runs but its executable cannot be found.
std::optional<FlowSource> sourceOf(flow::CodeSigning& signing,
                                   std::span<const std::uint8_t> auditToken,
                                   const std::optional<std::string>& signingIdentifier);

}  // namespace veskar
