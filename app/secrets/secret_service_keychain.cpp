// Secret Service items: service, account, access group, synchronisation and accessibility are
// string attributes of the schema; the data is the item's secret.
#include "app/secrets/secret_service_keychain.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <string>

namespace veskar {

using namespace keychain;

namespace {

// Identity attributes are always written (empty when absent) so that an add can find its
// duplicate exactly.
constexpr const char* kService = "service";
constexpr const char* kAccount = "account";
constexpr const char* kGroup = "accessGroup";
constexpr const char* kSync = "synchronizable";
constexpr const char* kAccessible = "accessible";
constexpr const char* kContentType = "application/octet-stream";

// The static value keeps the returned pointer valid for the whole run. The null-named entry ends
// the attribute list. With SECRET_SCHEMA_NONE libsecret matches the schema name as well, so items
// that another schema stored under the same service are not found.
const SecretSchema* schema() {
  static const SecretSchema value = {SecretServiceKeychain::schemaName,
                                     SECRET_SCHEMA_NONE,
                                     {
                                         {kService, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {kAccount, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {kGroup, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {kSync, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {kAccessible, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     },
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};
  return &value;
}

// Gives back one GObject reference, so a GPtr must be built from a reference its holder owns, not
// from a borrowed pointer.
struct GObjectFree {
  void operator()(void* object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectFree>;

struct HashFree {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributeTable = std::unique_ptr<GHashTable, HashFree>;

struct ValueFree {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, ValueFree>;

// The table frees its keys and values with g_free, so whatever goes in must be allocated by GLib;
// put() duplicates both strings for that reason.
AttributeTable newAttributes() {
  return AttributeTable(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
}

void put(GHashTable* table, const char* key, const std::string& value) {
  g_hash_table_replace(table, g_strdup(key), g_strdup(value.c_str()));
}

// Builds the filter for a search: an attribute left out of the table matches any value. A query
// without an account therefore finds all accounts of the service, and SyncMode::any finds items
// stored with "true" as well as "false". Group and accessibility are not part of the filter.
AttributeTable queryAttributes(const KeychainQuery& query) {
  auto table = newAttributes();
  put(table.get(), kService, query.service);
  if (query.account) put(table.get(), kAccount, *query.account);
  if (query.synchronizable != SyncMode::any) {
    put(table.get(), kSync, query.synchronizable == SyncMode::yes ? "true" : "false");
  }
  return table;
}

// Keeps a missing attribute (nothing) apart from one stored as an empty string; nonEmpty() joins
// the two where the caller sees no difference.
std::optional<std::string> attribute(GHashTable* table, const char* key) {
  auto* value = static_cast<const char*>(g_hash_table_lookup(table, key));
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Undoes the writing side: add() stores an absent account or group as "", and this turns it back
// into nothing.
std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// The service, or nothing when no Secret Service answers on the session bus.
SecretService* service() {
  GError* error = nullptr;
  SecretService* found =
      secret_service_get_sync(static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION |
                                                              SECRET_SERVICE_LOAD_COLLECTIONS),
                              nullptr, &error);
  // The error's details are dropped; callers recognise the failure by the null pointer and answer
  // kInteractionNotAllowed.
  if (error != nullptr) g_error_free(error);
  return found;  // a reference to libsecret's shared instance
}

// The collection new items go to; nothing when there is none or it is locked.
GPtr<SecretCollection> writableCollection(SecretService* svc, Status* status) {
  // A failed call leaves the collection null, so a D-Bus error, a missing default collection and a
  // locked one all end in the same status.
  GError* error = nullptr;
  GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (error != nullptr) g_error_free(error);
  if (!collection || secret_collection_get_locked(collection.get())) {
    *status = kInteractionNotAllowed;
    return nullptr;
  }
  *status = kSuccess;
  return collection;
}

// The items are meaningful only when the status is kSuccess: a search that meets a locked item
// still fills the list, so callers check the status first.
struct Search {
  Status status = kSuccess;
  std::vector<GPtr<SecretItem>> items;  // oldest first
};

// Shared by remove, update and copyAll. On kSuccess the list holds at least one item, because an
// empty result becomes kItemNotFound or kInteractionNotAllowed. Secrets are loaded only on
// request, since deleting or overwriting an item needs just its handle.
Search search(const KeychainQuery& query, bool loadSecrets) {
  Search result;
  GPtr<SecretService> svc(service());
  if (!svc) {
    result.status = kInteractionNotAllowed;
    return result;
  }
  auto attributes = queryAttributes(query);
  GError* error = nullptr;
  // Without SECRET_SEARCH_ALL libsecret returns only the first match. The unlock flag is not
  // given, so locked items come back still locked and no prompt is raised.
  int flags = SECRET_SEARCH_ALL;
  if (loadSecrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  GList* found = secret_service_search_sync(svc.get(), schema(), attributes.get(),
                                            static_cast<SecretSearchFlags>(flags), nullptr, &error);
  if (error != nullptr) {
    g_error_free(error);
    result.status = kInteractionNotAllowed;
    return result;
  }
  bool locked = false;
  for (GList* at = found; at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    locked = locked || secret_item_get_locked(item);
    // Takes over the reference the list held for this item, which is why only the list nodes are
    // freed after the loop.
    result.items.emplace_back(item);
  }
  g_list_free(found);
  // Creation times count whole seconds, so ties are possible; the stable sort keeps those items in
  // the order the service returned them.
  std::stable_sort(result.items.begin(), result.items.end(), [](const auto& a, const auto& b) {
    return secret_item_get_created(a.get()) < secret_item_get_created(b.get());
  });
  // One locked match fails the whole search, even when others are readable, so a caller never acts
  // on part of the matches.
  if (locked) {
    result.status = kInteractionNotAllowed;
  } else if (result.items.empty()) {
    // A locked collection hides what it holds: report it as locked, not as empty.
    Status writable = kSuccess;
    // Called for its status alone; the returned collection is released at once.
    writableCollection(svc.get(), &writable);
    result.status = writable == kSuccess ? kItemNotFound : kInteractionNotAllowed;
  }
  return result;
}

// The explicit length lets the secret hold zero bytes: 00 ff 10 00 7f is stored as five bytes
// instead of ending at the first one.
SecretValuePtr secretValue(std::span<const std::uint8_t> data) {
  return SecretValuePtr(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                         static_cast<gssize>(data.size()), kContentType));
}

}  // namespace

// Refuses an item whose service, account, group and synchronisation all equal those of a stored
// one. Adding "label-1" twice under one service gives kDuplicateItem the second time, while
// "label-2" is a new item.
Status SecretServiceKeychain::add(const KeychainItem& item) {
  GPtr<SecretService> svc(service());
  if (!svc) return kInteractionNotAllowed;
  auto attributes = newAttributes();
  put(attributes.get(), kService, item.service);
  put(attributes.get(), kAccount, item.account.value_or(""));
  put(attributes.get(), kGroup, item.accessGroup.value_or(""));
  put(attributes.get(), kSync, item.synchronizable ? "true" : "false");

  Status status = kSuccess;
  // Checked before the duplicate search, so a locked collection answers kInteractionNotAllowed
  // whether or not the item exists.
  auto collection = writableCollection(svc.get(), &status);
  if (!collection) return status;
  {
    GError* error = nullptr;
    GList* existing = secret_service_search_sync(svc.get(), schema(), attributes.get(),
                                                 SECRET_SEARCH_ALL, nullptr, &error);
    if (error != nullptr) {
      g_error_free(error);
      return kInteractionNotAllowed;
    }
    const bool duplicate = existing != nullptr;
    g_list_free_full(existing, g_object_unref);
    if (duplicate) return kDuplicateItem;
  }
  // Put in only after the duplicate search: an item that differs in accessibility alone still
  // counts as a duplicate.
  put(attributes.get(), kAccessible,
      item.accessible == Accessibility::afterFirstUnlock ? "afterFirstUnlock"
                                                         : "afterFirstUnlockThisDeviceOnly");
  const std::string label = item.label.value_or(item.service);
  // An item without data is stored with an empty secret.
  auto value = secretValue(item.data ? item.data->reveal() : std::span<const std::uint8_t>());
  GError* error = nullptr;
  GPtr<SecretItem> created(secret_item_create_sync(collection.get(), schema(), attributes.get(),
                                                   label.c_str(), value.get(),
                                                   SECRET_ITEM_CREATE_NONE, nullptr, &error));
  if (error != nullptr) {
    g_error_free(error);
    return kIO;
  }
  // A null item without an error also counts as a failed write.
  return created ? kSuccess : kIO;
}

// Deletes all matches and goes on after a failure, so kIO means at least one item could not be
// deleted while others may be gone. No match gives kItemNotFound.
Status SecretServiceKeychain::remove(const KeychainQuery& query) {
  auto found = search(query, false);
  if (found.status != kSuccess) return found.status;
  Status status = kSuccess;
  for (const auto& item : found.items) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(item.get(), nullptr, &error)) status = kIO;
    if (error != nullptr) g_error_free(error);
  }
  return status;
}

// Writes the same bytes to each match and leaves attributes and label as they are. It does not
// create an item: no match gives kItemNotFound. As in remove, kIO can follow a partly completed
// run.
Status SecretServiceKeychain::update(const KeychainQuery& query,
                                     std::span<const std::uint8_t> data) {
  auto found = search(query, false);
  if (found.status != kSuccess) return found.status;
  auto value = secretValue(data);
  Status status = kSuccess;
  for (const auto& item : found.items) {
    GError* error = nullptr;
    if (!secret_item_set_secret_sync(item.get(), value.get(), nullptr, &error)) status = kIO;
    if (error != nullptr) g_error_free(error);
  }
  return status;
}

Status SecretServiceKeychain::copyAll(const KeychainQuery& query, std::vector<KeychainItem>* out) {
  // Cleared before the search, so a failed call leaves no entries from an earlier one.
  out->clear();
  auto found = search(query, true);
  if (found.status != kSuccess) return found.status;
  for (const auto& item : found.items) {
    // libsecret hands over its own reference to the table here, which AttributeTable releases at
    // the end of each round.
    AttributeTable table(secret_item_get_attributes(item.get()));
    KeychainItem entry;
    entry.service = attribute(table.get(), kService).value_or("");
    entry.account = nonEmpty(attribute(table.get(), kAccount));
    entry.accessGroup = nonEmpty(attribute(table.get(), kGroup));
    // Comparing the optional directly makes a missing attribute read as false.
    entry.synchronizable = attribute(table.get(), kSync) == "true";
    // Any other value, or none, falls to the device-only setting, the narrower of the two.
    entry.accessible = attribute(table.get(), kAccessible) == "afterFirstUnlock"
                           ? Accessibility::afterFirstUnlock
                           : Accessibility::afterFirstUnlockThisDeviceOnly;
    if (gchar* label = secret_item_get_label(item.get()); label != nullptr) {
      entry.label = label;
      g_free(label);
    }
    // A null secret leaves entry.data unset, so the item is still listed, without bytes.
    if (SecretValuePtr secret{secret_item_get_secret(item.get())}) {
      gsize length = 0;
      // The bytes belong to the secret value and are valid only while it lives, hence the copy
      // into the entry inside this block. The length comes separately because the data may contain
      // zeros.
      const gchar* bytes = secret_value_get(secret.get(), &length);
      auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
      entry.data = SecretBytes(std::span<const std::uint8_t>(begin, length));
    }
    out->push_back(std::move(entry));
  }
  return kSuccess;
}

}  // namespace veskar
