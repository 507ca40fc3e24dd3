// This module's views for the screenshot tool.
#pragma once

namespace veskar::ui {
class ViewRegistry;
}

namespace veskar {

// "locations.picker" (favourites, recents, Germany open, measured), "locations.search" (a
// search for "sto") and "locations.noresults".
void register_locations_views(ui::ViewRegistry& registry);

}  // namespace veskar
