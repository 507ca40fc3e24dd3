// Notifications through the directory the shared defaults live in.
#include "shared/darwin_notification.h"

#include "shared/veskar_shared.h"

namespace veskar {

void DarwinNotification::post(std::string_view name) {
  notify::post(VESKARShared::notificationDirectory(), name);
}

DarwinObserver::DarwinObserver(std::string name, notify::Executor executor,
                               std::function<void()> handler)
    : observer_(VESKARShared::notificationDirectory(), std::move(name), std::move(executor),
                std::move(handler)) {}

}  // namespace veskar
