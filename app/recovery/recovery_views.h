// This module's views for the screenshot tool.
#pragma once

namespace veskar::ui {
class ViewRegistry;
}

namespace veskar {

// "recovery.sheet" (the sheet screen's content) and "recovery.qr" (the QR popover's content),
// for the fixture's "number" or a sample number.
void register_recovery_views(ui::ViewRegistry& registry);

}  // namespace veskar
