// Signer and source of a flow's program from the code-signing stand-in.
#include "extension/flow_identification.h"

#include "platform/flow/app_identifier.h"

namespace veskar {

FlowSigner signerOf(flow::CodeSigning& signing, const flow::GuestCode& code,
                    const std::optional<std::string>& teamID) {
  if (!signing.check_validity(code)) return FlowSigner::unverified();
  if (teamID && !teamID->empty()) {
    // A team id that cannot form a requirement is never trusted; there is no second try with
    // the vendor.
    const auto requirement = flow::Requirement::team_of(*teamID);
    if (requirement && signing.check_validity(code, requirement)) return FlowSigner::team(*teamID);
    return FlowSigner::unverified();
  }
  return signing.check_validity(code, flow::Requirement::vendor()) ? FlowSigner::apple()
                                                                   : FlowSigner::unverified();
}

std::optional<FlowSource> sourceOf(flow::CodeSigning& signing,
                                   std::span<const std::uint8_t> auditToken,
                                   const std::optional<std::string>& signingIdentifier) {
  const auto guest = signing.guest(auditToken);
  if (!guest) {
    if (!signingIdentifier) return std::nullopt;
    return FlowSource{*signingIdentifier, FlowSigner::unverified(), std::nullopt};
  }
  const auto code = signing.static_code(*guest);
  if (!code) return std::nullopt;
  const flow::SigningInformation info = signing.signing_information(*code);
  FlowSource source;
  source.signingIdentifier = signingIdentifier.value_or(info.identifier.value_or(""));
  source.executablePath = code->path;
  source.signer = signerOf(signing, *guest, info.team_id);
  // Identifiers are compared by prefix with listed ones; only plain ones are trusted for it.
  if (!flow::is_plain_identifier(source.signingIdentifier)) {
    source.signer = FlowSigner::unverified();
  }
  return source;
}

}  // namespace veskar
