// Accounts, devices and recovery codes of the lab account service, persisted as one JSON file.
#include "lab/account/account_book.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "platform/random.h"
#include "platform/safe_dir.h"

namespace veskar::lab {
namespace {

constexpr const char* kStateFile = "state.json";
constexpr std::uint32_t kFirstHost = 2;  // .1 is the resolver

// Digits are kept as text, so leading zeros count: a six-digit code may be "004217" and has to be
// stored and compared as a string, not as a number.
std::string random_digits(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('0' + random_uniform(10));
  return out;
}

// 24 bytes divide evenly into groups of three, so the result is 32 URL-safe characters without
// padding, fit to stand in an Authorization header as it is.
std::string random_credential() {
  std::vector<std::uint8_t> bytes(24);
  random_bytes(bytes);
  return base64url_encode(bytes);
}

std::vector<std::string> addresses_for(std::uint32_t host) {
  char v4[32];
  std::snprintf(v4, sizeof v4, "10.64.%u.%u/32", (host >> 8) & 0xff, host & 0xff);
  char v6[48];
  std::snprintf(v6, sizeof v6, "fd00:64::%x/128", host);
  return {v4, v6};
}

}  // namespace

// All that survives a restart. A field added here is lost on the next start unless to_json() and
// from_json() both carry it. The public methods read and change it with mutex_ held.
struct AccountBook::State {
  std::vector<LabAccount> accounts;
  // One entry per e-mail, so a new code replaces the one before it. An entry goes when it is used
  // or when its address is unbound.
  std::map<std::string, std::string> recovery;  // e-mail -> last code sent
  // Only ever counts up, and is saved with the devices. A restart therefore goes on after the last
  // number given out, and the number of a removed device is not handed to another one.
  std::uint32_t next_host = kFirstHost;

  // The pointer leads into the vector, so adding or erasing an account can leave it dangling; use
  // it under the same lock and before such a change.
  LabAccount* find(std::string_view number) {
    for (auto& a : accounts)
      if (a.number == number) return &a;
    return nullptr;
  }
};

namespace {

// The member names must match those from_json() asks for. Pending and recovery codes are written
// too, so a code sent before a restart is still accepted after it.
nlohmann::json to_json(const AccountBook::State& s) {
  nlohmann::json accounts = nlohmann::json::array();
  for (const auto& a : s.accounts) {
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& d : a.devices)
      devices.push_back({{"wg_public_key", d.wg_public_key},
                         {"credential", d.credential},
                         {"addresses", d.addresses}});
    accounts.push_back({{"number", a.number},
                        {"device_slots", a.device_slots},
                        {"devices", devices},
                        {"email", a.email},
                        {"pending_email", a.pending_email},
                        {"pending_code", a.pending_code}});
  }
  return {{"accounts", accounts}, {"recovery", s.recovery}, {"next_host", s.next_host}};
}

// A missing member or one of the wrong type throws, and open() turns that into an error. Every
// member is thus required: a new one read with at() makes state files written without it
// malformed.
AccountBook::State from_json(const nlohmann::json& j) {
  AccountBook::State s;
  for (const auto& a : j.at("accounts")) {
    LabAccount account;
    account.number = a.at("number").get<std::string>();
    account.device_slots = a.at("device_slots").get<std::uint32_t>();
    account.email = a.at("email").get<std::string>();
    account.pending_email = a.at("pending_email").get<std::string>();
    account.pending_code = a.at("pending_code").get<std::string>();
    for (const auto& d : a.at("devices"))
      account.devices.push_back({d.at("wg_public_key").get<std::string>(),
                                 d.at("credential").get<std::string>(),
                                 d.at("addresses").get<std::vector<std::string>>()});
    s.accounts.push_back(std::move(account));
  }
  s.recovery = j.at("recovery").get<std::map<std::string, std::string>>();
  s.next_host = j.at("next_host").get<std::uint32_t>();
  return s;
}

}  // namespace

AccountBook::AccountBook(AccountBookOptions options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {}

// A folder without saved state gives an empty book, but a file that cannot be parsed is an error.
// Starting empty in that case would let the next save() overwrite the accounts it holds.
Result<std::unique_ptr<AccountBook>, std::string> AccountBook::open(AccountBookOptions options) {
  auto dir = SafeDir::open(options.state_dir);
  if (!dir) return err("cannot open state folder " + options.state_dir.string());
  std::unique_ptr<AccountBook> book(new AccountBook(std::move(options)));
  if (auto bytes = dir->read(kStateFile)) {
    // The last argument turns parse exceptions off, so bad syntax arrives as a discarded value;
    // the try block below is for valid JSON of the wrong shape.
    auto j = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (j.is_discarded()) return err(std::string("unreadable ") + kStateFile);
    try {
      *book->state_ = from_json(j);
    } catch (const nlohmann::json::exception& e) {
      return err(std::string("malformed ") + kStateFile + ": " + e.what());
    }
  }
  return book;
}

// Writes the whole state, not a difference, and takes no lock itself: the caller holds mutex_,
// which is not recursive, and calls this after its last change.
void AccountBook::save() const {
  const std::string text = to_json(*state_).dump(2);
  auto dir = SafeDir::open(options_.state_dir);
  // Holds device credentials: owner only.
  if (!dir ||
      !dir->write_atomic(kStateFile,
                         std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                         0600)) {
    std::fprintf(stderr, "veskar-lab-account: cannot write %s\n", kStateFile);
  }
}

void AccountBook::send_code(std::string_view kind, std::string_view email, std::string_view code,
                            std::string_view locale) const {
  // dump() without an indent escapes line breaks inside strings, so each message stays on one line
  // of the outbox.
  nlohmann::json line{{"kind", kind}, {"to", email}, {"code", code}};
  if (!locale.empty()) line["locale"] = locale;
  const std::string text = line.dump() + "\n";
  // O_APPEND adds after the messages already there, and O_NOFOLLOW refuses an outbox path whose
  // last part is a symbolic link.
  const int fd =
      ::open(outbox_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

LabAccount AccountBook::create_account() {
  std::lock_guard lock(mutex_);
  LabAccount account;
  do {
    account.number = random_digits(16);
  } while (state_->find(account.number));
  // The slot count is copied at creation, so a changed option applies to new accounts and leaves
  // saved ones as they were.
  account.device_slots = options_.device_slots;
  state_->accounts.push_back(account);
  save();
  return account;
}

// Returns a copy, which stays valid without the lock but does not follow later changes; changes go
// through the methods that take the number.
std::optional<LabAccount> AccountBook::account(std::string_view number) const {
  std::lock_guard lock(mutex_);
  if (auto* a = state_->find(number)) return *a;
  return std::nullopt;
}

bool AccountBook::delete_account(std::string_view number) {
  std::lock_guard lock(mutex_);
  auto& accounts = state_->accounts;
  const auto it = std::find_if(accounts.begin(), accounts.end(),
                               [&](const LabAccount& a) { return a.number == number; });
  if (it == accounts.end()) return false;
  // Must come before the erase, which destroys the e-mail that names the recovery entry.
  if (!it->email.empty()) state_->recovery.erase(it->email);
  accounts.erase(it);
  save();
  return true;
}

std::pair<AccountBook::AddDevice, LabDevice> AccountBook::add_device(std::string_view number,
                                                                     std::string_view key) {
  std::lock_guard lock(mutex_);
  auto* account = state_->find(number);
  if (!account) return {AddDevice::unknown_account, {}};
  // The key must be new across all accounts, this one included. As this is checked before the
  // slots, repeating a registered key on a full account gives key_registered, not slots_full.
  for (const auto& a : state_->accounts)
    for (const auto& d : a.devices)
      if (d.wg_public_key == key) return {AddDevice::key_registered, {}};
  if (account->devices.size() >= account->device_slots) return {AddDevice::slots_full, {}};
  // The host number is taken only once every check has passed, so refused calls use up no address.
  LabDevice device{std::string(key), random_credential(), addresses_for(state_->next_host++)};
  account->devices.push_back(device);
  save();
  return {AddDevice::added, device};
}

bool AccountBook::remove_device(std::string_view number, std::string_view key) {
  std::lock_guard lock(mutex_);
  auto* account = state_->find(number);
  if (!account) return false;
  auto& devices = account->devices;
  const auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const LabDevice& d) { return d.wg_public_key == key; });
  if (it == devices.end()) return false;
  devices.erase(it);
  save();
  return true;
}

std::optional<LabDevice> AccountBook::device_by_credential(std::string_view credential) const {
  std::lock_guard lock(mutex_);
  // Without this, an empty credential would match a stored device whose credential is empty.
  if (credential.empty()) return std::nullopt;
  for (const auto& a : state_->accounts)
    for (const auto& d : a.devices)
      if (d.credential == credential) return d;
  return std::nullopt;
}

bool AccountBook::add_email(std::string_view number, std::string_view email,
                            std::string_view locale) {
  std::lock_guard lock(mutex_);
  auto* account = state_->find(number);
  if (!account) return false;
  // The bound address stays in force until the new one is confirmed. A second call replaces both
  // pending values, so only the latest code works.
  account->pending_email = std::string(email);
  account->pending_code = random_digits(6);
  save();
  send_code("confirm", email, account->pending_code, locale);
  return true;
}

bool AccountBook::confirm_email(std::string_view number, std::string_view code) {
  std::lock_guard lock(mutex_);
  auto* account = state_->find(number);
  // The check for an empty pending code matters: with nothing pending, an empty code would
  // otherwise compare equal and clear the bound address.
  if (!account || account->pending_code.empty() || account->pending_code != code) return false;
  // A recovery code sent to the old address must not outlive its binding, so it goes before the
  // address is overwritten.
  if (!account->email.empty()) state_->recovery.erase(account->email);
  account->email = account->pending_email;
  account->pending_email.clear();
  account->pending_code.clear();
  save();
  return true;
}

// Also cancels a binding still waiting for its code, and returns true for an existing account even
// when nothing was bound.
bool AccountBook::remove_email(std::string_view number) {
  std::lock_guard lock(mutex_);
  auto* account = state_->find(number);
  if (!account) return false;
  if (!account->email.empty()) state_->recovery.erase(account->email);
  account->email.clear();
  account->pending_email.clear();
  account->pending_code.clear();
  save();
  return true;
}

void AccountBook::start_recovery(std::string_view email, std::string_view locale) {
  std::lock_guard lock(mutex_);
  const bool bound =
      std::any_of(state_->accounts.begin(), state_->accounts.end(),
                  [&](const LabAccount& a) { return !a.email.empty() && a.email == email; });
  if (!bound) return;
  const std::string code = random_digits(6);
  state_->recovery[std::string(email)] = code;
  // Saved before it is sent, so a code that reaches the outbox is already one that
  // finish_recovery() knows.
  save();
  send_code("recover", email, code, locale);
}

std::optional<std::string> AccountBook::finish_recovery(std::string_view email,
                                                        std::string_view code) {
  std::lock_guard lock(mutex_);
  const auto it = state_->recovery.find(std::string(email));
  if (it == state_->recovery.end() || it->second != code) return std::nullopt;
  // A code works once. A wrong code returns above and leaves the entry in place.
  state_->recovery.erase(it);
  save();
  for (const auto& a : state_->accounts)
    if (a.email == email) return a.number;
  return std::nullopt;
}

}  // namespace veskar::lab
