#include "app/plugins/system/accessibility.hpp"

#include <string_view>

#include "app/platform/accessibility.hpp"
#include "app/platform/workspace.hpp"
#include "core/text/unicode.hpp"

namespace quorix_app::plugins::system {

namespace {

// The accessibility bus has no subroles (an item's `subrole` stays empty), so no item is known
// as an application, folder or document: a separator by its role, the trash by its title in
// any letter case, else unknown.
DockItemType dock_item_type(std::string_view title, std::string_view role) {
  if (role == "separator") return DockItemType::separator;
  if (quorix_core::text::to_lower(title).find("trash") != std::string::npos) return DockItemType::trash;
  return DockItemType::unknown;
}

}  // namespace

// The desktop's panel, as its toolkit exposes it on the accessibility bus.
std::vector<DockItem> capture_dock_items() {
  auto entries = platform::default_accessibility()->dock_items();
  if (!entries) return {};
  std::vector<DockItem> items;
  std::uint64_t index = 0;
  for (auto& e : *entries) {
    DockItem item;
    item.item_type = dock_item_type(e.name, e.role);
    item.title = std::move(e.name);
    item.description = std::move(e.description);
    item.bounds = AXBounds{static_cast<double>(e.x), static_cast<double>(e.y), static_cast<double>(e.width),
                           static_cast<double>(e.height)};
    item.index = index++;
    item.role = std::move(e.role);
    items.push_back(std::move(item));
  }
  return items;
}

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
