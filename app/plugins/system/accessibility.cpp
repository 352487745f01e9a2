#include "app/plugins/system/accessibility.hpp"

#include "app/platform/accessibility.hpp"
#include "app/platform/workspace.hpp"

namespace quorix_app::plugins::system {

// No dock is read: the docks and panels of X11 desktops share no role or shape on the
// accessibility bus that marks their launchers as a dock's items.
std::vector<DockItem> capture_dock_items() { return {}; }

std::vector<MenubarItem> capture_menubar_items(std::optional<std::int32_t> pid) {
  if (!pid) {
    auto front = platform::default_workspace()->frontmost_app();
    if (!front || !*front || (*front)->pid <= 0) return {};
    pid = (*front)->pid;
  }
  auto entries = platform::default_accessibility()->menu_bar(*pid);
  if (!entries) return {};
  std::vector<MenubarItem> items;
  std::uint64_t index = 0;
  for (const auto& e : *entries) {
    items.push_back(MenubarItem{
        .title = e.name,
        .bounds = AXBounds{static_cast<double>(e.x), static_cast<double>(e.y), static_cast<double>(e.width),
                           static_cast<double>(e.height)},
        .index = index++,
        .app_pid = *pid,
    });
  }
  return items;
}

}  // namespace quorix_app::plugins::system
