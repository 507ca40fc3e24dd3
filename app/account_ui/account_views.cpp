// Screenshot views of the account module.
#include "app/account_ui/account_views.h"

#include "app/ui/view_registry.h"

namespace veskar {

void register_account_views(ui::ViewRegistry&) {}

}  // namespace veskar
