// This module's views for the screenshot tool.
#pragma once

namespace veskar::ui {
class ViewRegistry;
}

namespace veskar {

// "usage.live" (the live card at 1 KB/s down), "usage.history" (30 days with one day picked)
// and "usage.empty" (no usage yet).
void register_usage_views(ui::ViewRegistry& registry);

}  // namespace veskar
