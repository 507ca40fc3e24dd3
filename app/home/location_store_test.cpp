/*
 * Checks the location preferences against a real defaults suite in a temporary directory. Each
 * test changes a store through its methods, then reads either the store's published lists or the
 * suite behind it. Constructing a second LocationStore over the same defaults plays the part of
 * the next launch, which proves that a value was stored and not just held in memory.
 */
#include "app/home/location_store.h"

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"

namespace veskar {
namespace {

class LocationStoreTest : public ::testing::Test {
 protected:
  // Reads the suite directly, bypassing the store's own lists. An absent key gives an empty list.
  QStringList storedList(const char* key) const {
    QStringList out;
    for (const Value& v : defaults.array(key).value_or(ValueArray{}))
      out << QString::fromStdString(*v.asString());
    return out;
  }

  // Declared before defaults because its path initialises them; members are built in declaration
  // order and destroyed in reverse.
  testing::TempDir dir;
  Defaults defaults = Defaults::in(dir.path(), "group");
};

TEST_F(LocationStoreTest, EmptyOrWrongTypedDefaultsReadAsFirstLaunch) {
  {
    LocationStore store(defaults);
    EXPECT_TRUE(store.automatic.get());
    EXPECT_TRUE(store.favorites.get().isEmpty());
    EXPECT_TRUE(store.recents.get().isEmpty());
  }
  // Each key gets a value of the wrong type: text for the flag, an array with a number in it, and
  // text in place of an array.
  defaults.set(LocationStore::fastestKey, Value("false"));
  defaults.set(LocationStore::favoritesKey, Value(ValueArray{Value("a"), Value(int64_t{3})}));
  defaults.set(LocationStore::recentsKey, Value("a"));
  LocationStore store(defaults);
  EXPECT_TRUE(store.automatic.get());
  EXPECT_TRUE(store.favorites.get().isEmpty());
  EXPECT_TRUE(store.recents.get().isEmpty());

  // With the right type the same key is honoured, so the earlier true came from the type check.
  defaults.set(LocationStore::fastestKey, Value(false));
  EXPECT_FALSE(LocationStore(defaults).automatic.get());
}

TEST_F(LocationStoreTest, SelectKeepsThreeMostRecentAndSwitchesFastestOff) {
  LocationStore store(defaults);
  // After a, b, c the list is [c, b, a]; d pushes out a, the oldest.
  for (const char* id : {"a", "b", "c", "d"}) store.select(id);
  EXPECT_EQ(store.recents.get(), QStringList({"d", "c", "b"}));
  store.select("b");
  EXPECT_EQ(store.recents.get(), QStringList({"b", "d", "c"}));
  // Selecting the id already in front must neither duplicate it nor reorder the rest.
  store.select("b");
  EXPECT_EQ(store.recents.get(), QStringList({"b", "d", "c"}));
  EXPECT_FALSE(store.automatic.get());
  EXPECT_EQ(defaults.object(LocationStore::fastestKey), Value(false));
  EXPECT_EQ(storedList(LocationStore::recentsKey), QStringList({"b", "d", "c"}));

  store.setAutomatic(true);
  EXPECT_EQ(LocationStore(defaults).automatic.get(), true) << "persists across launches";
}

TEST_F(LocationStoreTest, LongStoredRecentsAreReadWholeAndTrimmedOnSelect) {
  defaults.set(LocationStore::recentsKey,
               Value(ValueArray{Value("a"), Value("b"), Value("c"), Value("d"), Value("e")}));
  LocationStore store(defaults);
  EXPECT_EQ(store.recents.get().size(), 5);
  // The limit applies on selection, not on loading: the six entries x, a, b, c, d, e are cut to
  // the first three.
  store.select("x");
  EXPECT_EQ(store.recents.get(), QStringList({"x", "a", "b"}));
}

TEST_F(LocationStoreTest, ToggleFavoriteKeepsMarkingOrder) {
  LocationStore store(defaults);
  store.toggleFavorite("b");
  store.toggleFavorite("a");
  EXPECT_EQ(store.favorites.get(), QStringList({"b", "a"}));
  EXPECT_EQ(storedList(LocationStore::favoritesKey), QStringList({"b", "a"}));
  store.toggleFavorite("b");
  EXPECT_EQ(storedList(LocationStore::favoritesKey), QStringList({"a"}));
  store.toggleFavorite("b");
  EXPECT_EQ(LocationStore(defaults).favorites.get(), QStringList({"a", "b"}));
}

TEST_F(LocationStoreTest, PruneWritesOnlyTheListsThatLoseIds) {
  LocationStore store(defaults);
  store.toggleFavorite("a");
  store.toggleFavorite("b");
  store.select("c");
  store.select("a");
  // Marks in the file that a write would overwrite.
  const Value favoritesMark(ValueArray{Value("mark")});
  // The marks bypass the store, which still holds [b after a] as favourites and [a, c] as recents.
  // A mark that survives prune shows that the list was not written.
  defaults.set(LocationStore::favoritesKey, favoritesMark);
  defaults.set(LocationStore::recentsKey, favoritesMark);

  store.prune({"a", "b", "c"});
  EXPECT_EQ(defaults.object(LocationStore::favoritesKey), favoritesMark);
  EXPECT_EQ(defaults.object(LocationStore::recentsKey), favoritesMark);

  store.prune({"a", "b"});
  EXPECT_EQ(defaults.object(LocationStore::favoritesKey), favoritesMark) << "nothing to forget";
  // Only c is lost, so recents alone is written, from the store's memory and not from the mark.
  EXPECT_EQ(storedList(LocationStore::recentsKey), QStringList({"a"}));

  store.prune({});
  EXPECT_TRUE(store.favorites.get().isEmpty());
  EXPECT_TRUE(storedList(LocationStore::recentsKey).isEmpty());
}

}  // namespace
}  // namespace veskar
