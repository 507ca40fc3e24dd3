// Signs update feeds and artifacts for tests and the demo, in the form the application's
// updater reads: an Ed25519 envelope over the feed bytes and Ed25519ph over each artifact.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/secret.h"
#include "platform/value.h"

namespace veskar::lab {

struct FeedRelease {
  std::string version;
  std::int64_t build = 0;
  std::string url;
  Bytes artifact;
};

class FeedSigner {
 public:
  // A new random key.
  explicit FeedSigner(std::string key_id);
  // The key made from a 32-byte seed (the demo keeps one in its state folder).
  static Result<FeedSigner, std::string> from_seed(std::string key_id, const SecretBytes& seed);
  // The lab's own key (id "lab", a fixed seed): the one the lab's build of the privileged install
  // step trusts, so that the demo and root's tests can sign what that step installs.
  static FeedSigner lab();
  static SecretBytes lab_seed();

  const std::string& key_id() const { return key_id_; }
  const Bytes& public_key() const { return public_key_; }

  // The feed's bytes (JSON) with `releases`, each item's length, hash and signature taken from
  // its artifact.
  std::string payload(std::uint64_t serial, double expires,
                      const std::vector<FeedRelease>& releases) const;
  // The signed envelope around `payload`.
  std::string envelope(const std::string& payload) const;
  Bytes sign_artifact(const Bytes& artifact) const;

 private:
  FeedSigner() = default;
  std::string key_id_;
  Bytes public_key_;
  SecretBytes secret_key_;
};

}  // namespace veskar::lab
