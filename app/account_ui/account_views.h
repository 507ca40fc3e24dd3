// This module's views for the screenshot tool.
#pragma once

namespace veskar::ui {
class ViewRegistry;
}

namespace veskar {

void register_account_views(ui::ViewRegistry& registry);

}  // namespace veskar
