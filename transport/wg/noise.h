// The Noise_IKpsk2 handshake of WireGuard (WireGuard paper section 5.4): writing and reading
// initiations and responses, and the transport keys they end in. MACs are added elsewhere
// (cookie.h); randomness and time come in as arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "transport/wg/blake2s.h"
#include "transport/wg/keys.h"
#include "transport/wg/messages.h"
#include "transport/wg/tai64n.h"

namespace veskar::wg {

// What both ends know before a handshake, with the constant parts precomputed.
struct NoiseIdentity {
  SecretKey static_private;
  PublicKey static_public{};
  PublicKey peer_public{};
  SecretKey preshared;            // zeros when there is none
  SecretKey static_static;        // DH(static_private, peer_public)
  bool static_static_ok = false;  // false for a low-order peer key: every handshake fails
  Hash initiator_hash{};          // HASH(HASH(C || IDENTIFIER) || peer_public)
  Hash responder_hash{};          // HASH(HASH(C || IDENTIFIER) || static_public)
  Hash chaining_key{};            // HASH(CONSTRUCTION)
};

NoiseIdentity make_noise_identity(const SecretKey& static_private, const PublicKey& peer_public,
                                  const SecretKey* preshared);

// Keys of one transport session.
struct SessionKeys {
  SecretKey send;
  SecretKey recv;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
};

// An initiation we sent, waiting for its response.
struct InitiatorState {
  std::uint32_t local_index = 0;
  SecretKey ephemeral_private;
  SecretKey chaining_key;
  Hash hash{};
};

// Writes an initiation into out[0, kInitiationSize - 32); the MACs are the caller's. Fails
// only for a low-order peer key.
std::optional<InitiatorState> write_initiation(const NoiseIdentity& id, std::uint32_t local_index,
                                               const SecretKey& ephemeral_private,
                                               const Tai64n& timestamp,
                                               std::span<std::uint8_t, kInitiationSize> out);

// Completes our handshake from a response addressed to `state` (receiver index already matched).
std::optional<SessionKeys> read_response(const NoiseIdentity& id, const InitiatorState& state,
                                         const ResponseView& msg);

// A peer's initiation, authenticated as coming from `id.peer_public`.
struct ResponderState {
  std::uint32_t remote_index = 0;
  PublicKey remote_ephemeral{};
  SecretKey chaining_key;
  Hash hash{};
  Tai64n timestamp{};
};

std::optional<ResponderState> read_initiation(const NoiseIdentity& id, const InitiationView& msg);

// Writes the response into out[0, kResponseSize - 32) and returns the session keys.
std::optional<SessionKeys> write_response(const NoiseIdentity& id, const ResponderState& state,
                                          std::uint32_t local_index,
                                          const SecretKey& ephemeral_private,
                                          std::span<std::uint8_t, kResponseSize> out);

}  // namespace veskar::wg
