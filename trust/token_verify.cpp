// Token verification: the checks a token passed in the client's finalisation, repeated with
// nothing but the issuer's public key.
#include "trust/token_verify.h"

#include <algorithm>

#include "core/token_header.h"
#include "platform/base64.h"
#include "platform/secret.h"
#include "trust/key_id.h"
#include "trust/token_request.h"

namespace veskar {

// One bad record fails the whole set, and the error names its key id. An empty list is accepted
// and gives a verifier that knows no key.
Result<TokenVerifier, std::string> TokenVerifier::create(const std::vector<IssuerKey>& keys) {
  std::vector<Key> parsed;
  parsed.reserve(keys.size());
  for (const auto& record : keys) {
    auto spki = base64_decode(record.public_key);
    if (!spki) return err("issuer key " + record.key_id + ": public_key is not Base64");
    // verify looks keys up by this id, so a wrong one would tie tokens to a key that did not sign
    // them.
    if (auth::key_id_for_spki(*spki) != record.key_id) {
      return err("issuer key " + record.key_id + ": key_id does not match the key");
    }
    auto key = blind_rsa::PublicKey::from_spki(*spki);
    if (!key) return err("issuer key " + record.key_id + ": " + key.error());
    parsed.push_back(Key{record, std::move(key).value()});
  }
  return TokenVerifier(std::move(parsed));
}

Result<VerifiedToken, TokenRejection> TokenVerifier::verify(std::string_view header_value) const {
  auto token = auth::decode_header(header_value);
  if (!token) return err(TokenRejection{"token header"});
  auto wipe = [&token] { wipe_token(*token); };

  // The first match wins, so if two records share an id, the later one is never consulted.
  auto key = std::find_if(keys_.begin(), keys_.end(),
                          [&](const Key& k) { return k.record.key_id == token->key_id; });
  if (key == keys_.end()) {
    wipe();
    return err(TokenRejection{"unknown key"});
  }
  // Compared with the issuer's record, not just taken from the token: a token that claims
  // dedicated_ip under a standard key stops here, before any signature work.
  if (key->record.class_ != token->class_) {
    wipe();
    return err(TokenRejection{"token class"});
  }

  auto nonce = base64_decode(token->nonce);
  auto randomizer = base64_decode(token->msg_randomizer);
  auto signature = base64_decode(token->signature);
  // The sizes must be checked before the fixed-size spans below are formed, as those require
  // exactly that many bytes. The signature's length is left to blind_rsa::verify.
  const bool well_formed = nonce && nonce->size() == auth::kNonceSize && randomizer &&
                           randomizer->size() == blind_rsa::kRandomizerSize && signature;
  bool valid = false;
  VerifiedToken out;
  if (well_formed) {
    const auto nonce_view = std::span<const std::uint8_t, auth::kNonceSize>(*nonce);
    const auto message = auth::token_message(token->class_, token->key_id, nonce_view);
    valid = blind_rsa::verify(
        key->key, message, std::span<const std::uint8_t, blind_rsa::kRandomizerSize>(*randomizer),
        *signature);
    // Copied out before the decoded nonce is cleared below. This happens even if the signature is
    // bad, but `out` is returned only when `valid` holds.
    std::copy(nonce->begin(), nonce->end(), out.nonce.begin());
  }
  if (nonce) secure_clear(*nonce);
  if (randomizer) secure_clear(*randomizer);
  if (signature) secure_clear(*signature);
  out.class_ = token->class_;
  out.key_id = token->key_id;
  // Malformed, badly signed and good tokens all pass through this cleanup, which is why the two
  // rejections wait until after it.
  wipe();
  if (!well_formed) return err(TokenRejection{"token fields"});
  if (!valid) return err(TokenRejection{"signature"});
  return out;
}

}  // namespace veskar
