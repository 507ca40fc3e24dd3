// This module's views for the screenshot tool.
#pragma once

namespace veskar::ui {
class ViewRegistry;
}

namespace veskar {

// "settings.screen": the settings of a fresh install, over in-process controllers.
void register_settings_views(ui::ViewRegistry& registry);

}  // namespace veskar
