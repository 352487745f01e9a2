#pragma once
// What the user can click in the dock and in an application's menu bar, read from the
// accessibility bus: the items of the desktop's panel (the first window of the type "dock")
// and the menu bar of an application's window (its top-level menus).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/serde/record.hpp"

namespace quorix_app::plugins::system {

struct AXBounds {
  double x = 0, y = 0, width = 0, height = 0;
};
QUORIX_RECORD(AXBounds, x, y, width, height)

enum class DockItemType { application, folder, document, separator, trash, unknown };
QUORIX_ENUM(DockItemType, "application", "folder", "document", "separator", "trash", "unknown")

struct DockItem {
  std::string title;
  std::string description;
  AXBounds bounds;
  std::uint64_t index = 0;
  DockItemType item_type = DockItemType::unknown;
  std::string role;
  std::string subrole;
};
QUORIX_RECORD(DockItem, title, description, bounds, index, item_type, role, subrole)

struct MenubarItem {
  std::string title;
  AXBounds bounds;
  std::uint64_t index = 0;
  std::int32_t app_pid = 0;
};
QUORIX_RECORD(MenubarItem, title, bounds, index, app_pid)

std::vector<DockItem> capture_dock_items();
std::vector<MenubarItem> capture_menubar_items(std::optional<std::int32_t> pid);

}  // namespace quorix_app::plugins::system
