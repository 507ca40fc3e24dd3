// Reads prefer a device-only copy; the account number keeps one synchronised copy where the
// keychain allows it, and is never left without a readable copy by a failed write.
#include "app/secrets/keychain_store.h"

#include "platform/log.h"

namespace veskar {

using namespace keychain;

namespace {

// The user is told what the keyring's state means; its status number goes to the log only.
SecretStoreError refusal(Status status) {
  static const log::Logger logger("com.veskar.ios", "keychain");
  logger.info("keychain: refused with status " + std::to_string(status));
  return SecretStoreError{status};
}

Result<void, SecretStoreError> failure(Status status) {
  return err(refusal(status));
}

}  // namespace

// remove uses the same mode as read and lookup, so a delete reaches the same copies that reads can
// see.
SyncMode KeychainStore::readMode(SecretItem item) {
  return SecretItems::matchesAnySync(item) ? SyncMode::any : SyncMode::no;
}

// No account is set, so the query covers every item under the service. For prefetchedTokens that
// means all spare tokens, whose labels are stored as accounts.
KeychainQuery KeychainStore::query(SecretItem item, SyncMode synchronizable) {
  return KeychainQuery{SecretItems::service(item), synchronizable, std::nullopt};
}

// The result points into the caller's vector and is valid only while that vector lives unchanged.
// Given a synchronised "A" followed by a device-only "B" it picks "B"; given "A" alone it picks
// "A".
const KeychainItem* KeychainStore::choose(const std::vector<KeychainItem>& matches) {
  if (matches.empty()) return nullptr;
  for (const auto& match : matches) {
    if (!match.synchronizable) return &match;
  }
  return &matches.front();
}

std::optional<SecretBytes> KeychainStore::read(SecretItem item) {
  std::vector<KeychainItem> matches;
  // The status is dropped, so with no matches a locked keychain looks like a missing item; lookup
  // keeps the two apart.
  keychain_->copyAll(query(item, readMode(item)), &matches);
  const KeychainItem* chosen = choose(matches);
  if (chosen == nullptr) return std::nullopt;
  return chosen->data;
}

// Has three outcomes: empty when nothing is stored, an error when the keychain refused, and
// otherwise the bytes. write relies on the difference to choose between adding, stopping and
// updating.
SecretLookup KeychainStore::lookup(SecretItem item) {
  std::vector<KeychainItem> matches;
  const Status status = keychain_->copyAll(query(item, readMode(item)), &matches);
  if (status == kItemNotFound) return std::nullopt;
  if (status != kSuccess) {
    return Result<SecretBytes, SecretStoreError>(err(refusal(status)));
  }
  const KeychainItem* chosen = choose(matches);
  if (chosen == nullptr || !chosen->data) return std::nullopt;
  return Result<SecretBytes, SecretStoreError>(*chosen->data);
}

Status KeychainStore::add(std::span<const std::uint8_t> bytes, SecretItem item,
                          bool synchronizable) {
  KeychainItem attributes;
  attributes.service = SecretItems::service(item);
  attributes.synchronizable = synchronizable;
  // A this-device-only class cannot go with a synchronised item in Apple's keychain, so the
  // synchronised account number takes the plain one.
  attributes.accessible = item == SecretItem::accountNumber && synchronizable
                              ? Accessibility::afterFirstUnlock
                              : Accessibility::afterFirstUnlockThisDeviceOnly;
  attributes.accessGroup = SecretItems::accessGroup(item);
  attributes.data = SecretBytes(bytes);
  const Status status = keychain_->add(attributes);
  if (status != kMissingEntitlement) return status;
  // Without a group there is nothing to drop, and the same add would only be refused again.
  if (item == SecretItem::accountNumber && attributes.accessGroup) {
    attributes.accessGroup.reset();
    return keychain_->add(attributes);
  }
  return status;
}

Result<void, SecretStoreError> KeychainStore::write(std::span<const std::uint8_t> bytes,
                                                    SecretItem item) {
  if (item == SecretItem::accountNumber) return writeAccountNumber(bytes);
  auto found = lookup(item);
  if (found && found->ok()) {
    // Updating in place keeps the item's other attributes, which a delete and a new add would
    // reset.
    const Status status = keychain_->update(query(item, SyncMode::no), bytes);
    if (status != kSuccess) return failure(status);
    return {};
  }
  // Returning here, ahead of the delete, keeps an item that exists but could not be read.
  if (found) return failure(found->error().status);
  // lookup also reports a match without data as absent; such an item is cleared so that the add
  // does not meet it as a duplicate. Usually there is nothing to delete, so the status is ignored.
  keychain_->remove(query(item, SyncMode::no));
  const Status status = add(bytes, item, false);
  if (status != kSuccess) return failure(status);
  return {};
}

// The new number replaces the old copies only once it is stored: first as the one synchronised
// copy, else as the one device-only copy. Until then every old copy stays readable.
Result<void, SecretStoreError> KeychainStore::writeAccountNumber(
    std::span<const std::uint8_t> bytes) {
  const SecretItem item = SecretItem::accountNumber;
  std::vector<KeychainItem> synced;
  std::vector<KeychainItem> deviceOnly;
  // Statuses are not checked here. With a locked in-memory keychain both lists stay empty, both
  // adds below are refused, and the second refusal is what the caller gets.
  keychain_->copyAll(query(item, SyncMode::yes), &synced);
  keychain_->copyAll(query(item, SyncMode::no), &deviceOnly);

  Status status = synced.empty() ? add(bytes, item, true)
                                 : keychain_->update(query(item, SyncMode::yes), bytes);
  if (status == kSuccess) {
    // Reads prefer a device-only copy, so the old one would hide the number just stored.
    if (!deviceOnly.empty()) keychain_->remove(query(item, SyncMode::no));
    return {};
  }
  // The status of the synchronised attempt is overwritten, so the caller hears only how this one
  // ended. With a device-only "old" and synchronised adds refused, "old" is updated in place and
  // the write succeeds.
  status = deviceOnly.empty() ? add(bytes, item, false)
                              : keychain_->update(query(item, SyncMode::no), bytes);
  if (status != kSuccess) return failure(status);
  // This copy could not be updated and still holds the old number, so it goes once the new one is
  // stored.
  if (!synced.empty()) keychain_->remove(query(item, SyncMode::yes));
  return {};
}

void KeychainStore::remove(SecretItem item) {
  keychain_->remove(query(item, readMode(item)));
}

// Turns a device-only account number into the synchronised copy. After a successful move, a second
// run finds no device-only copy and returns early.
void KeychainStore::migrate() {
  const SecretItem item = SecretItem::accountNumber;
  std::vector<KeychainItem> deviceOnly;
  keychain_->copyAll(query(item, SyncMode::no), &deviceOnly);
  if (deviceOnly.empty() || !deviceOnly.front().data) return;
  const SecretBytes local = *deviceOnly.front().data;

  std::vector<KeychainItem> synced;
  keychain_->copyAll(query(item, SyncMode::yes), &synced);
  if (!synced.empty() && synced.front().data) {
    // Different numbers on the two copies: both stay, the account store decides.
    if (*synced.front().data == local) keychain_->remove(query(item, SyncMode::no));
    return;
  }
  // The delete depends on the add: on any refusal the device-only copy stays as the readable one.
  if (add(local.reveal(), item, true) == kSuccess) keychain_->remove(query(item, SyncMode::no));
}

KeychainStore::Inspection KeychainStore::inspect(SecretItem item) {
  std::vector<KeychainItem> matches;
  const Status status = keychain_->copyAll(query(item, readMode(item)), &matches);
  if (status == kItemNotFound) return {};
  if (status != kSuccess) {
    return {Result<SecretBytes, SecretStoreError>(err(refusal(status))), std::nullopt};
  }
  if (matches.empty()) return {};
  // Takes the first match as returned, without choose, so with two copies it can show a different
  // one than read gives.
  const KeychainItem& first = matches.front();
  Inspection inspection;
  // A match without data leaves the state empty, yet its group is still reported.
  if (first.data) inspection.state = Result<SecretBytes, SecretStoreError>(*first.data);
  inspection.accessGroup = first.accessGroup;
  return inspection;
}

}  // namespace veskar
