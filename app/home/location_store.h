// The user's location preferences: "Fastest Location", favourite relays and the last relays
// chosen by hand, each written to the defaults on every assignment.
#pragma once

#include <QString>
#include <QStringList>
#include <set>

#include "app/runtime/published.h"
#include "platform/defaults.h"

namespace veskar {

class LocationStore {
 public:
  static constexpr const char* fastestKey = "locations.fastest";
  static constexpr const char* favoritesKey = "locations.favorites";
  static constexpr const char* recentsKey = "locations.recents";
  static constexpr int maxRecents = 3;

  // The application group's suite, else the standard one when the group cannot be opened.
  static Defaults appDefaults();

  explicit LocationStore(Defaults defaults);
  LocationStore(const LocationStore&) = delete;
  LocationStore& operator=(const LocationStore&) = delete;

  app::Published<bool> automatic{true};
  app::Published<QStringList> favorites;
  app::Published<QStringList> recents;  // most recent first

  void setAutomatic(bool on) { automatic = on; }
  // A manual choice: turns "Fastest Location" off and puts id at the front of the recents.
  void select(const QString& id);
  void toggleFavorite(const QString& id);
  // Forgets favourites and recents outside keep; a list that loses nothing is not written.
  void prune(const std::set<QString>& keep);

 private:
  Defaults defaults_;
};

}  // namespace veskar
