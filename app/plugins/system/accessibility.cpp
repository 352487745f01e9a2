#include "app/plugins/system/accessibility.hpp"

namespace quorix_app::plugins::system {

std::vector<DockItem> capture_dock_items() { return {}; }

std::vector<MenubarItem> capture_menubar_items(std::optional<std::int32_t>) { return {}; }

}  // namespace quorix_app::plugins::system
