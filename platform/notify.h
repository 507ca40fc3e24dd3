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

// Posts `name` to every observer of `dir`, in this process and others. False when the stamp
// file could not be written.
bool post(const std::filesystem::path& dir, std::string_view name);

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
