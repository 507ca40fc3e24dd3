// Screenshot views of the home window.
#include "app/home_ui/home_views.h"

#include "app/ui/view_registry.h"

namespace veskar {

void register_home_views(ui::ViewRegistry& registry) {
  (void)registry;
}

}  // namespace veskar
