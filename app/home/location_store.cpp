// Location preferences kept in the defaults; wrong types read as absent.
#include "app/home/location_store.h"

#include <algorithm>

#include "shared/veskar_shared.h"

namespace veskar {
namespace {

// Reads a string list and answers empty for an absent key, a value that is not an array or an
// array with one element of another type. A stored ["a", 3] therefore gives an empty list, not
// ["a"].
QStringList readList(const Defaults& defaults, const char* key) {
  QStringList out;
  const auto array = defaults.array(key);
  if (!array) return out;
  for (const Value& value : *array) {
    const std::string* text = value.asString();
    if (!text) return {};  // an array of strings or nothing
    out << QString::fromStdString(*text);
  }
  return out;
}

void writeList(const Defaults& defaults, const char* key, const QStringList& list) {
  ValueArray array;
  for (const QString& id : list) array.emplace_back(id.toStdString());
  defaults.set(key, Value(std::move(array)));
}

// Order and duplicates survive, and ids can only be dropped. prune relies on that when it compares
// sizes alone.
QStringList keeping(const QStringList& list, const std::set<QString>& keep) {
  QStringList out;
  for (const QString& id : list)
    if (keep.count(id)) out << id;
  return out;
}

}  // namespace

Defaults LocationStore::appDefaults() {
  if (auto group = Defaults::appGroup(VESKARShared::appGroup()); group && group->usable())
    return *group;
  return Defaults::standard();
}

LocationStore::LocationStore(Defaults defaults) : defaults_(std::move(defaults)) {
  // The type is tested before the value is read, so the stored text "false" counts as absent and
  // leaves automatic on.
  const auto fastest = defaults_.object(fastestKey);
  automatic.set(fastest && fastest->isBool() ? defaults_.boolean(fastestKey) : true);
  // Loading comes before the observers are attached, so reading the preferences does not write
  // them back.
  favorites.set(readList(defaults_, favoritesKey));
  recents.set(readList(defaults_, recentsKey));
  // Every later assignment, whoever makes it, is written at once.
  automatic.observe([this](const bool&) { defaults_.set(fastestKey, Value(automatic.get())); });
  favorites.observe([this](const QStringList&) { writeList(defaults_, favoritesKey, favorites); });
  recents.observe([this](const QStringList&) { writeList(defaults_, recentsKey, recents); });
}

// Recents is assigned in steps and each step is stored. With [a, b, c], selecting d gives [a, b,
// c], then [d, a, b, c], then [d, a, b].
void LocationStore::select(const QString& id) {
  automatic = false;
  QStringList list = recents;
  list.removeAll(id);
  recents = list;
  list.prepend(id);
  recents = list;
  if (list.size() > maxRecents) {
    list.resize(maxRecents);
    recents = list;
  }
}

// An unmarked id goes to the end, so unmarking and marking again moves it last.
void LocationStore::toggleFavorite(const QString& id) {
  QStringList list = favorites;
  if (!list.removeOne(id)) list << id;
  favorites = list;
}

void LocationStore::prune(const std::set<QString>& keep) {
  if (QStringList kept = keeping(favorites, keep); kept.size() != favorites.get().size())
    favorites = kept;
  if (QStringList kept = keeping(recents, keep); kept.size() != recents.get().size())
    recents = kept;
}

}  // namespace veskar
