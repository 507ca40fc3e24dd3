// This module's views for the screenshot tool.
#pragma once

namespace veskar::ui {
class ViewRegistry;
}

namespace veskar {

// "onboarding.welcome", "onboarding.primer".
void register_onboarding_views(ui::ViewRegistry& registry);

}  // namespace veskar
