// This module's views for the screenshot tool.
#pragma once

namespace veskar::ui {
class ViewRegistry;
}

namespace veskar {

// "onboarding.welcome", "onboarding.signin" (a pasted number: 16 / 16), "onboarding.created"
// (the new number) and "onboarding.primer".
void register_onboarding_views(ui::ViewRegistry& registry);

}  // namespace veskar
