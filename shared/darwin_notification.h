// The state-changed notification between the two programs: posts and observers over the shared
// container (the per-program defaults directory when there is no container).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/notify.h"

namespace veskar {

namespace DarwinNotification {
void post(std::string_view name);
}  // namespace DarwinNotification

class DarwinObserver {
 public:
  // Observation starts at once; `handler` runs on `executor`, once per delivery.
  DarwinObserver(std::string name, notify::Executor executor, std::function<void()> handler);

  const std::string& name() const { return observer_.name(); }
  bool active() const { return observer_.active(); }

 private:
  notify::Observer observer_;
};

}  // namespace veskar
