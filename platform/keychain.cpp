// Memory and file keychains.
#include "platform/keychain.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "platform/safe_dir.h"

namespace veskar::keychain {
namespace {

// An absent account matches every account of the service. An empty account is a real value and
// matches only items whose account is empty.
bool matches(const Attributes& a, const Query& q) {
  return a.service == q.service && (!q.account || a.account == *q.account);
}

// The label is not part of the identity: adding the same service and account under another label
// is still a duplicate.
bool same_item(const Attributes& a, const Attributes& b) {
  return a.service == b.service && a.account == b.account;
}

// --- operations on a list of items, shared by both stores ---

Status add_to(std::vector<StoredItem>& items, const Attributes& attributes,
              std::span<const std::uint8_t> data) {
  // This check keeps service and account unique in the list, so a query that names an account
  // matches at most one item.
  for (const auto& item : items) {
    if (same_item(item.attributes, attributes)) return kDuplicateItem;
  }
  items.push_back({attributes, SecretBytes(data)});
  return kSuccess;
}

// With several matches the earliest added wins. A null out only asks whether a match exists, which
// is how probe uses it; out is unchanged when nothing matches.
Status copy_data_from(const std::vector<StoredItem>& items, const Query& q, SecretBytes* out) {
  for (const auto& item : items) {
    if (!matches(item.attributes, q)) continue;
    if (out) *out = item.data;
    return kSuccess;
  }
  return kItemNotFound;
}

Status copy_attributes_from(const std::vector<StoredItem>& items, const Query& q,
                            std::vector<Attributes>* out) {
  // Collected aside so that the caller's vector is replaced only on success and keeps its old
  // contents on kItemNotFound.
  std::vector<Attributes> found;
  for (const auto& item : items) {
    if (matches(item.attributes, q)) found.push_back(item.attributes);
  }
  if (found.empty()) return kItemNotFound;
  if (out) *out = std::move(found);
  return kSuccess;
}

Status update_in(std::vector<StoredItem>& items, const Query& q,
                 std::span<const std::uint8_t> data) {
  bool any = false;
  for (auto& item : items) {
    if (!matches(item.attributes, q)) continue;
    item.data = SecretBytes(data);
    any = true;
  }
  return any ? kSuccess : kItemNotFound;
}

Status remove_from(std::vector<StoredItem>& items, const Query& q) {
  auto before = items.size();
  // erase_if keeps the order of the remaining items, so "first match" stays the earliest added.
  std::erase_if(items, [&](const StoredItem& item) { return matches(item.attributes, q); });
  return items.size() == before ? kItemNotFound : kSuccess;
}

// --- file store ---

// Item file and its lock, inside the keychain directory.
constexpr const char* kItemsFile = "items.json";
// The lock has its own file because each write replaces items.json by a rename. A lock on the
// replaced file would not hold back a process that opens the new one.
constexpr const char* kLockFile = "items.lock";
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

using nlohmann::json;

// All or nothing: one malformed entry rejects the whole list. Skipping it instead would let the
// next write drop it from the file for good.
std::optional<std::vector<StoredItem>> decode(const std::vector<std::uint8_t>& bytes) {
  // The last argument turns exceptions off, so bad JSON gives a discarded value, tested next.
  json j = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("items") || !j["items"].is_array()) {
    return std::nullopt;
  }
  std::vector<StoredItem> items;
  for (const auto& e : j["items"]) {
    if (!e.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = e.find(key);
      if (it == e.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto service = text("service"), account = text("account"), label = text("label"),
         data = text("data");
    if (!service || !account || !label || !data) return std::nullopt;
    auto bytes_of = base64_decode(*data);
    // Wipes the base64 copy of the secret before the result is checked, so a failed decode clears
    // it too.
    secure_clear(*data);
    if (!bytes_of) return std::nullopt;
    items.push_back({{*service, *account, *label}, SecretBytes(std::move(*bytes_of))});
  }
  return items;
}

std::string encode(const std::vector<StoredItem>& items) {
  json list = json::array();
  for (const auto& item : items) {
    // Secrets are arbitrary bytes and JSON strings must be UTF-8, hence base64.
    list.push_back({{"service", item.attributes.service},
                    {"account", item.attributes.account},
                    {"label", item.attributes.label},
                    {"data", base64_encode(item.data.reveal())}});
  }
  // By default dump throws on invalid UTF-8 in a name or label; the replace handler writes a
  // replacement character instead.
  return json{{"items", std::move(list)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Opens the directory, creating it root-only when missing.
std::optional<SafeDir> open_dir(const std::filesystem::path& dir, Status* status) {
  // An existing directory is fine and goes on to the checks below. mkdir makes only the last path
  // component, so a missing parent ends as kIO.
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) {
    *status = errno == EACCES ? kInteractionNotAllowed : kIO;
    return std::nullopt;
  }
  auto d = SafeDir::open(dir);
  if (!d) {
    *status = errno == EACCES ? kInteractionNotAllowed : kIO;
    return std::nullopt;
  }
  struct stat st {};
  // Checked through the open descriptor, not the path, so the owner tested is that of the very
  // directory used afterwards.
  if (::fstat(d->fd(), &st) != 0 || st.st_uid != ::geteuid()) {
    // A directory someone else owns is not ours to trust with secrets.
    *status = kInteractionNotAllowed;
    return std::nullopt;
  }
  // Takes away group and other access: 0755 & 077 is 055, not zero, so the mode is set back to
  // 0700.
  if ((st.st_mode & 077) != 0) ::fchmod(d->fd(), kDirMode);
  return d;
}

// Runs `body` on the item list under the file lock; writes back when it returns `true` in
// `changed`.
template <class F>
Status with_items(const std::filesystem::path& path, bool writes, F&& body) {
  // Every FileKeychain operation runs through here: open the directory, lock, read, decode, run
  // the body, then write if needed. A failure before the body returns its own status and the body
  // is not run; otherwise the body's status is returned unless the write fails.
  Status status = kSuccess;
  auto dir = open_dir(path, &status);
  if (!dir) return status;
  UniqueFd lock_fd = dir->open_lock_file(kLockFile, kFileMode);
  // Held from before the read until the return, so no other holder of this lock can write between
  // our read and our write. Declared after lock_fd, it is destroyed before the descriptor.
  FileLock lock(lock_fd.get());
  if (!lock.held()) return lock_fd ? kIO : kInteractionNotAllowed;
  int error = 0;
  // Stays empty when items.json does not exist (ENOENT), so a new store finds nothing and its
  // first add creates the file.
  std::vector<StoredItem> items;
  if (auto bytes = dir->read(kItemsFile, &error)) {
    auto decoded = decode(*bytes);
    secure_clear(*bytes);
    // Leaves before the body, so a damaged file is reported and not overwritten with a new list.
    if (!decoded) return kDecode;
    items = std::move(*decoded);
  } else if (error == EACCES || error == EPERM) {
    return kInteractionNotAllowed;
  } else if (error != ENOENT) {
    return kIO;
  }
  bool changed = false;
  Status result = body(items, changed);
  if (writes && changed) {
    std::string text = encode(items);
    bool ok = dir->write_atomic(
        kItemsFile, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        kFileMode);
    // The text holds every secret in base64, so it is wiped whether or not the write succeeded.
    secure_clear(text);
    // Replaces the body's kSuccess, since the change did not reach the file.
    if (!ok) return kIO;
  }
  return result;
}

}  // namespace

// --- MemoryKeychain ---

Status MemoryKeychain::add(const Attributes& attributes, std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  // Recorded before the locked check, so calls() lists refused calls too.
  calls_.push_back("add");
  if (locked_) return kInteractionNotAllowed;
  return add_to(items_, attributes, data);
}

Status MemoryKeychain::copyData(const Query& query, SecretBytes* out) {
  std::lock_guard lock(mutex_);
  calls_.push_back("copyData");
  if (locked_) return kInteractionNotAllowed;
  // Comes after the locked check: when both are set, the locked status wins.
  if (fail_reads_) return *fail_reads_;
  return copy_data_from(items_, query, out);
}

Status MemoryKeychain::copyAttributes(const Query& query, std::vector<Attributes>* out) {
  std::lock_guard lock(mutex_);
  calls_.push_back("copyAttributes");
  if (locked_) return kInteractionNotAllowed;
  if (fail_reads_) return *fail_reads_;
  return copy_attributes_from(items_, query, out);
}

Status MemoryKeychain::probe(const Query& query) {
  std::lock_guard lock(mutex_);
  calls_.push_back("probe");
  if (locked_) return kInteractionNotAllowed;
  if (fail_reads_) return *fail_reads_;
  return copy_data_from(items_, query, nullptr);
}

Status MemoryKeychain::update(const Query& query, std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  calls_.push_back("update");
  if (locked_) return kInteractionNotAllowed;
  return update_in(items_, query, data);
}

Status MemoryKeychain::remove(const Query& query) {
  std::lock_guard lock(mutex_);
  calls_.push_back("remove");
  if (locked_) return kInteractionNotAllowed;
  return remove_from(items_, query);
}

void MemoryKeychain::setLocked(bool locked) {
  std::lock_guard lock(mutex_);
  locked_ = locked;
}

void MemoryKeychain::setFailReads(std::optional<Status> status) {
  std::lock_guard lock(mutex_);
  fail_reads_ = status;
}

std::vector<StoredItem> MemoryKeychain::items() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can read it while other threads change the
  // store.
  return items_;
}

std::vector<std::string> MemoryKeychain::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// --- FileKeychain ---

FileKeychain::FileKeychain(std::filesystem::path dir) : dir_(std::move(dir)) {}

Status FileKeychain::add(const Attributes& attributes, std::span<const std::uint8_t> data) {
  // The mutex orders threads using this instance; the file lock inside with_items covers other
  // instances and processes.
  std::lock_guard lock(mutex_);
  return with_items(dir_, true, [&](std::vector<StoredItem>& items, bool& changed) {
    Status s = add_to(items, attributes, data);
    // Only a successful add sets changed, so a duplicate leaves the file as it was.
    changed = s == kSuccess;
    return s;
  });
}

Status FileKeychain::copyData(const Query& query, SecretBytes* out) {
  std::lock_guard lock(mutex_);
  // A lookup also takes the file lock and creates the directory when missing, but does not write
  // the items.
  return with_items(dir_, false, [&](std::vector<StoredItem>& items, bool&) {
    return copy_data_from(items, query, out);
  });
}

Status FileKeychain::copyAttributes(const Query& query, std::vector<Attributes>* out) {
  std::lock_guard lock(mutex_);
  return with_items(dir_, false, [&](std::vector<StoredItem>& items, bool&) {
    return copy_attributes_from(items, query, out);
  });
}

Status FileKeychain::probe(const Query& query) {
  // Takes no lock here: copyData locks mutex_, and a std::mutex must not be locked twice by one
  // thread.
  return copyData(query, nullptr);
}

Status FileKeychain::update(const Query& query, std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  return with_items(dir_, true, [&](std::vector<StoredItem>& items, bool& changed) {
    Status s = update_in(items, query, data);
    changed = s == kSuccess;
    return s;
  });
}

Status FileKeychain::remove(const Query& query) {
  std::lock_guard lock(mutex_);
  return with_items(dir_, true, [&](std::vector<StoredItem>& items, bool& changed) {
    Status s = remove_from(items, query);
    changed = s == kSuccess;
    return s;
  });
}

}  // namespace veskar::keychain
