// Token requests: blinding at creation, unblinding and verification at finalisation.
#include "trust/token_request.h"

#include "platform/base64.h"
#include "platform/random.h"
#include "trust/key_id.h"

namespace veskar {

void wipe_token(AccessToken& token) {
  secure_clear(token.nonce);
  secure_clear(token.msg_randomizer);
  secure_clear(token.signature);
}

Result<TokenRequest, TokenError> TokenRequest::create(const IssuerKey& issuer, std::size_t count) {
  auto spki = base64_decode(issuer.public_key);
  if (!spki) return err(TokenError::invalid("issuer key"));
  // The id is recomputed from the decoded key and compared exactly, so an upper-case spelling
  // fails. It must be right before blinding, because it becomes part of every signed message.
  if (auth::key_id_for_spki(*spki) != issuer.key_id) {
    return err(TokenError::invalid("issuer key id"));
  }
  auto key = blind_rsa::PublicKey::from_spki(*spki);
  if (!key) return err(TokenError::crypto(key.error()));

  TokenRequest request(issuer, std::move(key).value());
  request.pending_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    PendingToken token;
    std::vector<std::uint8_t> nonce(auth::kNonceSize);
    if (!random_bytes(nonce)) return err(TokenError::crypto("random generator unavailable"));
    token.nonce = SecretBytes(std::move(nonce));
    // Exists only for this round of the loop. The nonce is kept instead, and finalize rebuilds the
    // same message from it.
    const SecretBytes message(
        auth::token_message(issuer.class_, issuer.key_id,
                            std::span<const std::uint8_t, auth::kNonceSize>(token.nonce.reveal())));
    auto blinded = blind_rsa::blind(request.key_, message.reveal());
    if (!blinded) return err(TokenError::crypto(blinded.error()));
    token.blinded_message = std::move(blinded->blinded_message);
    token.blinding_secret = std::move(blinded->blinding_secret);
    // Kept because verification needs the very randomizer chosen while blinding; it also travels
    // in the finished token.
    token.msg_randomizer = blinded->msg_randomizer;
    request.pending_.push_back(std::move(token));
  }
  return request;
}

// Messages go out in the order of pending_. The answer carries no ids, so signature i is matched
// to token i by position alone.
IssueTokensRequest TokenRequest::wire_request() const {
  IssueTokensRequest out;
  out.class_ = issuer_.class_;
  out.key_id = issuer_.key_id;
  out.blinded_messages.reserve(pending_.size());
  for (const auto& token : pending_)
    out.blinded_messages.push_back(base64_encode(token.blinded_message));
  return out;
}

Result<std::vector<AccessToken>, TokenError> TokenRequest::finalize(
    const std::vector<std::string>& blind_signatures) && {
  // Whatever happens, the blinding secrets go with this request.
  const auto pending = std::move(pending_);
  // Makes size() report 0 from here on, including when a check below fails.
  pending_.clear();
  // Must come before the loop, which indexes blind_signatures by the position of the pending
  // token.
  if (blind_signatures.size() != pending.size()) {
    return err(TokenError::count_mismatch(blind_signatures.size(), pending.size()));
  }

  std::vector<AccessToken> tokens;
  tokens.reserve(pending.size());
  // Clears tokens finished before a later one failed: if index 2 fails, tokens 0 and 1 are already
  // complete and usable.
  auto wipe_all = [&tokens] {
    for (auto& t : tokens) wipe_token(t);
  };
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const auto& token = pending[i];
    auto blind_signature = base64_decode(blind_signatures[i]);
    if (!blind_signature) {
      wipe_all();
      return err(TokenError::invalid("blind signature"));
    }
    if (!token.msg_randomizer) {
      wipe_all();
      return err(TokenError::invalid("randomizer"));
    }
    const auto nonce = std::span<const std::uint8_t, auth::kNonceSize>(token.nonce.reveal());
    // Has to match the bytes blinded in create. A different class, key id or nonce would give
    // another message, and the signature would not verify.
    const SecretBytes message(auth::token_message(issuer_.class_, issuer_.key_id, nonce));
    auto signature = blind_rsa::finalize(key_, message.reveal(), *token.msg_randomizer,
                                         *blind_signature, token.blinding_secret);
    if (!signature) {
      wipe_all();
      return err(TokenError::crypto(signature.error()));
    }
    AccessToken access;
    access.class_ = issuer_.class_;
    access.key_id = issuer_.key_id;
    access.nonce = base64_encode(nonce);
    access.msg_randomizer = base64_encode(*token.msg_randomizer);
    access.signature = base64_encode(*signature);
    // The token now holds the Base64 form, so the raw copy is cleared before it is freed.
    secure_clear(*signature);
    tokens.push_back(std::move(access));
  }
  return tokens;
}

}  // namespace veskar
