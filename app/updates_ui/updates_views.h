// This module's views for the screenshot tool.
#pragma once

namespace veskar::ui {
class ViewRegistry;
}

namespace veskar {

// "updates.section" (the settings section, automatic installs on) and "updates.button" (the
// "Check for Updates…" item).
void register_updates_views(ui::ViewRegistry& registry);

}  // namespace veskar
