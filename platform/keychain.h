// Generic-password keychains with the item semantics and status codes the shared code expects:
// add never updates (duplicate), lookups and deletes match by service and optional account,
// delete removes every match, and a store that cannot be read now answers "interaction not
// allowed". FileKeychain is the daemon's root-only store; MemoryKeychain serves tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/secret.h"

namespace veskar::keychain {

using Status = std::int32_t;
inline constexpr Status kSuccess = 0;             // errSecSuccess
inline constexpr Status kIO = -36;                // errSecIO: the store could not be written
inline constexpr Status kParam = -50;             // errSecParam: a malformed request
inline constexpr Status kDuplicateItem = -25299;  // errSecDuplicateItem
inline constexpr Status kItemNotFound = -25300;   // errSecItemNotFound
inline constexpr Status kInteractionNotAllowed = -25308;  // errSecInteractionNotAllowed: locked
inline constexpr Status kDecode = -26275;                 // errSecDecode: the store is damaged

// Matches items of `service`; with `account`, only that account.
struct Query {
  std::string service;
  std::optional<std::string> account;
};

struct Attributes {
  std::string service;
  std::string account;
  std::string label;
  bool operator==(const Attributes&) const = default;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Adds an item; kDuplicateItem when one with the same service and account exists.
  virtual Status add(const Attributes& attributes, std::span<const std::uint8_t> data) = 0;
  // Data of the first matching item.
  virtual Status copyData(const Query& query, SecretBytes* out) = 0;
  // Attributes of every matching item.
  virtual Status copyAttributes(const Query& query, std::vector<Attributes>* out) = 0;
  // Whether a matching item exists and can be read, without returning it.
  virtual Status probe(const Query& query) = 0;
  // Replaces the data of every matching item, keeping their other attributes.
  virtual Status update(const Query& query, std::span<const std::uint8_t> data) = 0;
  // Removes every matching item.
  virtual Status remove(const Query& query) = 0;
};

struct StoredItem {
  Attributes attributes;
  SecretBytes data;
};

// In-memory keychain. `locked` answers kInteractionNotAllowed to everything; `failReads` makes
// only lookups (copy, probe) fail with the given status, as a store whose reads break.
class MemoryKeychain final : public Keychain {
 public:
  Status add(const Attributes& attributes, std::span<const std::uint8_t> data) override;
  Status copyData(const Query& query, SecretBytes* out) override;
  Status copyAttributes(const Query& query, std::vector<Attributes>* out) override;
  Status probe(const Query& query) override;
  Status update(const Query& query, std::span<const std::uint8_t> data) override;
  Status remove(const Query& query) override;

  void setLocked(bool locked);
  void setFailReads(std::optional<Status> status);
  std::vector<StoredItem> items() const;
  // Calls that reached the store, by name ("add", "copyData", ...), for tests.
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<StoredItem> items_;
  std::vector<std::string> calls_;
  bool locked_ = false;
  std::optional<Status> fail_reads_;
};

// The daemon's keychain: one JSON file in a root-only directory (0700, files 0600), every change
// a locked read-modify-write with an atomic rename. A directory this process may not enter reads
// as locked.
class FileKeychain final : public Keychain {
 public:
  explicit FileKeychain(std::filesystem::path dir);

  Status add(const Attributes& attributes, std::span<const std::uint8_t> data) override;
  Status copyData(const Query& query, SecretBytes* out) override;
  Status copyAttributes(const Query& query, std::vector<Attributes>* out) override;
  Status probe(const Query& query) override;
  Status update(const Query& query, std::span<const std::uint8_t> data) override;
  Status remove(const Query& query) override;

  const std::filesystem::path& directory() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::mutex mutex_;
};

// Directory of the daemon's keychain.
inline constexpr const char* kSystemKeychainDirectory = "/var/lib/veskar/keychain";

}  // namespace veskar::keychain
