// This module's views for the screenshot tool.
#pragma once

namespace veskar::ui {
class ViewRegistry;
}

namespace veskar {

// "home.<state>": the home window in each state worth looking at.
void register_home_views(ui::ViewRegistry& registry);

}  // namespace veskar
