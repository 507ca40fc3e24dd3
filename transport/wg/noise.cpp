// Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s as WireGuard instantiates it.
#include "transport/wg/noise.h"

#include <sodium.h>

#include <cstring>
#include <string_view>

namespace veskar::wg {
namespace {

// Both strings are hashed into the starting state, without a terminating zero since string_view
// leaves it out. Both peers must use exactly these bytes; one changed character gives other keys
// and no handshake completes.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

Bytes as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// KDF1..3 of the paper: HKDF over HMAC-BLAKE2s with the chaining key as salt. `out1` may be the
// chaining key itself.
void kdf(const SecretKey& chaining_key, Bytes input, SecretKey* out1, SecretKey* out2 = nullptr,
         SecretKey* out3 = nullptr) {
  // Extract, then expand: prk = HMAC(chaining key, input), t1 = HMAC(prk, 1), t2 = HMAC(prk, t1 |
  // 2), t3 = HMAC(prk, t2 | 3). prk, t1 and t2 zero themselves on return.
  SecretKey prk;
  hmac_blake2s(chaining_key.reveal(), {input}, prk.mutable_bytes());
  const std::uint8_t one = 1, two = 2, three = 3;
  SecretKey t1, t2;
  hmac_blake2s(prk.reveal(), {Bytes(&one, 1)}, t1.mutable_bytes());
  if (out2 != nullptr)
    hmac_blake2s(prk.reveal(), {t1.reveal(), Bytes(&two, 1)}, t2.mutable_bytes());
  // Needs out2 as well: without it t2 was never computed and still holds zeros.
  if (out3 != nullptr) {
    hmac_blake2s(prk.reveal(), {t2.reveal(), Bytes(&three, 1)}, out3->mutable_bytes());
  }
  *out1 = t1;
  if (out2 != nullptr) *out2 = t2;
}

void mix_hash(Hash& hash, Bytes data) {
  // The running hash depends on all data mixed so far and on its order, so both sides must mix the
  // same bytes in the same sequence.
  hash = blake2s({hash, data});
}

// A constant nonce requires that no key seals twice; the callers derive a new key with kdf before
// each seal.
constexpr std::uint8_t kZeroNonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {};

// AEAD(k, 0, plain, hash): `out` holds plain.size() + 16 bytes.
void seal(const SecretKey& key, Bytes plain, const Hash& hash, std::uint8_t* out) {
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &written, plain.data(), plain.size(), hash.data(),
                                            hash.size(), nullptr, kZeroNonce, key.data());
}

bool open(const SecretKey& key, Bytes sealed, const Hash& hash, std::uint8_t* out) {
  unsigned long long written = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &written, nullptr, sealed.data(),
                                                   sealed.size(), hash.data(), hash.size(),
                                                   kZeroNonce, key.data()) == 0;
}

}  // namespace

NoiseIdentity make_noise_identity(const SecretKey& static_private, const PublicKey& peer_public,
                                  const SecretKey* preshared) {
  NoiseIdentity id;
  id.static_private = static_private;
  id.static_public = public_key_of(static_private);
  id.peer_public = peer_public;
  if (preshared != nullptr) id.preshared = *preshared;
  // A failed exchange is recorded instead of reported here; write_initiation and read_initiation
  // refuse to work with such an identity.
  id.static_static_ok = x25519(static_private, peer_public, id.static_static);
  id.chaining_key = blake2s({as_bytes(kConstruction)});
  const Hash base = blake2s({id.chaining_key, as_bytes(kIdentifier)});
  // Both starting hashes end in the responder's public key: the peer's when we initiate, our own
  // when we respond. One side's initiator_hash therefore equals the other's responder_hash.
  id.initiator_hash = blake2s({base, peer_public});
  id.responder_hash = blake2s({base, id.static_public});
  return id;
}

std::optional<InitiatorState> write_initiation(const NoiseIdentity& id, std::uint32_t local_index,
                                               const SecretKey& ephemeral_private,
                                               const Tai64n& timestamp,
                                               std::span<std::uint8_t, kInitiationSize> out) {
  if (!id.static_static_ok) return std::nullopt;
  InitiatorState st;
  st.local_index = local_index;
  st.ephemeral_private = ephemeral_private;
  st.hash = id.initiator_hash;
  SecretKey ck(id.chaining_key);
  const PublicKey ephemeral = public_key_of(ephemeral_private);

  store_header(out.data(), MessageType::Initiation);
  store_le32(out.data() + 4, local_index);
  std::memcpy(out.data() + 8, ephemeral.data(), ephemeral.size());
  kdf(ck, ephemeral, &ck);
  mix_hash(st.hash, ephemeral);

  SecretKey dh, key;
  // read_initiation reaches the same secret from the opposite halves: ephemeral private with
  // static public here, static private with ephemeral public there. On failure out is already
  // partly written and must not be sent.
  if (!x25519(ephemeral_private, id.peer_public, dh)) return std::nullopt;
  kdf(ck, dh.reveal(), &ck, &key);
  // The hash before mixing is the associated data, so sealing comes before mix_hash. The 32-byte
  // key and its tag fill bytes 40 to 87.
  seal(key, id.static_public, st.hash, out.data() + 40);
  mix_hash(st.hash, Bytes(out.data() + 40, kKeySize + kAeadTagSize));

  kdf(ck, id.static_static.reveal(), &ck, &key);
  seal(key, timestamp, st.hash, out.data() + 88);
  mix_hash(st.hash, Bytes(out.data() + 88, kTimestampSize + kAeadTagSize));
  // read_response resumes from this chaining key and hash, so the state must be kept until the
  // answer arrives. Bytes 116 to 147 are left for the MACs.
  st.chaining_key = ck;
  return st;
}

std::optional<SessionKeys> read_response(const NoiseIdentity& id, const InitiatorState& state,
                                         const ResponseView& msg) {
  // Works on copies, so a response that fails to authenticate leaves state usable for a later one.
  SecretKey ck(state.chaining_key);
  Hash hash = state.hash;
  kdf(ck, msg.ephemeral, &ck);
  mix_hash(hash, msg.ephemeral);
  const auto remote_ephemeral = msg.ephemeral.first<kKeySize>();
  SecretKey dh;
  if (!x25519(state.ephemeral_private, remote_ephemeral, dh)) return std::nullopt;
  kdf(ck, dh.reveal(), &ck);
  if (!x25519(id.static_private, remote_ephemeral, dh)) return std::nullopt;
  kdf(ck, dh.reveal(), &ck);
  SecretKey tau, key;
  kdf(ck, id.preshared.reveal(), &ck, &tau, &key);
  mix_hash(hash, tau.reveal());
  // The payload is empty, so nothing is written; the array just supplies a valid pointer.
  std::uint8_t nothing[1];
  if (!open(key, msg.encrypted_empty, hash, nothing)) return std::nullopt;

  SessionKeys keys;
  // The first output is the initiator's send key; write_response takes the same two outputs in
  // reverse order.
  kdf(ck, {}, &keys.send, &keys.recv);
  keys.local_index = state.local_index;
  keys.remote_index = msg.sender;
  return keys;
}

std::optional<ResponderState> read_initiation(const NoiseIdentity& id, const InitiationView& msg) {
  ResponderState st;
  st.remote_index = msg.sender;
  std::memcpy(st.remote_ephemeral.data(), msg.ephemeral.data(), kKeySize);
  SecretKey ck(id.chaining_key);
  st.hash = id.responder_hash;
  kdf(ck, msg.ephemeral, &ck);
  mix_hash(st.hash, msg.ephemeral);

  SecretKey dh, key;
  if (!x25519(id.static_private, st.remote_ephemeral, dh)) return std::nullopt;
  kdf(ck, dh.reveal(), &ck, &key);
  PublicKey remote_static{};
  if (!open(key, msg.encrypted_static, st.hash, remote_static.data())) return std::nullopt;
  // Only the one configured peer may start a handshake with us.
  if (sodium_memcmp(remote_static.data(), id.peer_public.data(), kKeySize) != 0) {
    return std::nullopt;
  }
  if (!id.static_static_ok) return std::nullopt;
  // Mixed in only after the open above, which needs the hash from before this ciphertext.
  mix_hash(st.hash, msg.encrypted_static);

  kdf(ck, id.static_static.reveal(), &ck, &key);
  if (!open(key, msg.encrypted_timestamp, st.hash, st.timestamp.data())) return std::nullopt;
  mix_hash(st.hash, msg.encrypted_timestamp);
  st.chaining_key = ck;
  return st;
}

std::optional<SessionKeys> write_response(const NoiseIdentity& id, const ResponderState& state,
                                          std::uint32_t local_index,
                                          const SecretKey& ephemeral_private,
                                          std::span<std::uint8_t, kResponseSize> out) {
  SecretKey ck(state.chaining_key);
  Hash hash = state.hash;
  const PublicKey ephemeral = public_key_of(ephemeral_private);
  store_header(out.data(), MessageType::Response);
  store_le32(out.data() + 4, local_index);
  store_le32(out.data() + 8, state.remote_index);
  std::memcpy(out.data() + 12, ephemeral.data(), ephemeral.size());
  kdf(ck, ephemeral, &ck);
  mix_hash(hash, ephemeral);

  SecretKey dh;
  if (!x25519(ephemeral_private, state.remote_ephemeral, dh)) return std::nullopt;
  kdf(ck, dh.reveal(), &ck);
  // read_initiation has already matched the sender with peer_public, so the configured key can be
  // used for this exchange.
  if (!x25519(ephemeral_private, id.peer_public, dh)) return std::nullopt;
  kdf(ck, dh.reveal(), &ck);
  SecretKey tau, key;
  kdf(ck, id.preshared.reveal(), &ck, &tau, &key);
  mix_hash(hash, tau.reveal());
  // An empty plaintext yields just the 16-byte tag at bytes 44 to 59. It lets the initiator
  // confirm that both sides derived the same key, preshared key included.
  seal(key, {}, hash, out.data() + 44);

  SessionKeys keys;
  kdf(ck, {}, &keys.recv, &keys.send);
  keys.local_index = local_index;
  keys.remote_index = state.remote_index;
  return keys;
}

}  // namespace veskar::wg
