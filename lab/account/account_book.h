// The lab account service's records: accounts of 16 digits with device slots, devices with their
// credential and tunnel interface, recovery e-mail codes. Kept in a state folder, written
// atomically after every change, so that a restarted service knows what it knew.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace veskar::lab {

struct LabDevice {
  std::string wg_public_key;           // standard Base64 of 32 bytes
  std::string credential;              // what the device presents for tokens
  std::vector<std::string> addresses;  // "10.64.0.2/32", "fd00:64::2/128"
  bool operator==(const LabDevice&) const = default;
};

struct LabAccount {
  std::string number;
  std::uint32_t device_slots = 5;
  std::vector<LabDevice> devices;
  std::string email;          // bound recovery e-mail; empty when none
  std::string pending_email;  // waiting for its confirmation code
  std::string pending_code;
  bool operator==(const LabAccount&) const = default;
};

struct AccountBookOptions {
  std::filesystem::path state_dir;  // must exist; holds state.json and outbox.jsonl
  std::uint32_t device_slots = 5;
  std::vector<std::string> dns = {"10.64.0.1", "fd00:64::1"};
};

// Every operation is atomic and thread-safe; a change is on disk before it returns.
class AccountBook {
 public:
  static Result<std::unique_ptr<AccountBook>, std::string> open(AccountBookOptions options);

  const std::vector<std::string>& dns() const { return options_.dns; }

  LabAccount create_account();
  std::optional<LabAccount> account(std::string_view number) const;
  bool delete_account(std::string_view number);

  enum class AddDevice { added, unknown_account, slots_full, key_registered };
  // The new device on `added`.
  std::pair<AddDevice, LabDevice> add_device(std::string_view number, std::string_view key);
  bool remove_device(std::string_view number, std::string_view key);
  // The device holding `credential`, if any.
  std::optional<LabDevice> device_by_credential(std::string_view credential) const;

  // Starts binding `email`; the code goes to the outbox.
  bool add_email(std::string_view number, std::string_view email, std::string_view locale);
  bool confirm_email(std::string_view number, std::string_view code);
  bool remove_email(std::string_view number);
  // Sends a recovery code when an account has `email` bound; nothing happens otherwise.
  void start_recovery(std::string_view email, std::string_view locale);
  // The recovered account's number when the code is the last one sent for that e-mail.
  std::optional<std::string> finish_recovery(std::string_view email, std::string_view code);

  std::filesystem::path outbox_path() const { return options_.state_dir / "outbox.jsonl"; }

  struct State;

 private:
  explicit AccountBook(AccountBookOptions options);
  void save() const;  // under mutex_
  void send_code(std::string_view kind, std::string_view email, std::string_view code,
                 std::string_view locale) const;

  AccountBookOptions options_;
  mutable std::mutex mutex_;
  std::shared_ptr<State> state_;
};

}  // namespace veskar::lab
