// Name-only notifications between processes that share a directory (the shared container), with
// no daemon: a post touches a stamp file per name, observers watch the directory with inotify.
// Deliveries run on the observer's executor; posts that follow each other closely may coalesce.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace veskar::notify {

// Runs a block somewhere (a serial queue, the UI thread). Must not run it inline while the
// caller waits on the observer's own release.
using Executor = std::function<void(std::function<void()>)>;

// Posts `name` to every observer of `dir`, in this process and others, and hands it to the
// relay when one is set. False when neither the stamp file could be written nor a relay took it.
// The stamp is a fresh file renamed into place: a post never writes through a link that another
// user of the directory planted under the stamp's name.
bool post(const std::filesystem::path& dir, std::string_view name);

// A second path for posts, for when the shared directory is not usable by one of the programs:
// the daemon relays its posts to the application over the control socket, the application hands
// what arrives that way to deliver(). Empty clears it.
void set_relay(std::function<void(std::string_view name)> relay);
// Runs every observer of `name` in this process, whatever its directory, as a post would.
void deliver(std::string_view name);

class Observer {
 public:
  // Observation starts before the constructor returns.
  Observer(std::filesystem::path dir, std::string name, Executor executor,
           std::function<void()> handler);
  // No delivery is scheduled after this returns; a block already handed to the executor runs.
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // False when the directory could not be watched.
  bool active() const;
  const std::string& name() const;

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

// File name of the stamp for a notification name (exposed for tests).
std::string stamp_name(std::string_view name);

}  // namespace veskar::notify
